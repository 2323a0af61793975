// A page that cannot go on: a chart view that used to draw itself without
// end, a view that throws, a page whose main thread is stuck. The window
// keeps its views or a notice, and a close with unsaved changes always gets a
// question: the page's own while it can ask, the program's when it cannot.
// Once the page is stuck, only X-level input reaches the program.
// e2e time limit: 480 s (a run takes about 90 s, 105 s on a loaded machine; a stuck page's check takes WebKit some seconds, a busy page is busy 25 s)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { freePort, freshPage, sleep, startApp, waitFor } from "./lib/app.mjs";

const question = "Unsaved changes";

/** The X ids of the shown windows titled exactly `title`. */
function shownWindows(title) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

/** Gives the dialog the keyboard, then presses `key` in it. */
async function answer(dialog, key) {
  await sleep(1000);
  execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
  execFileSync("xdotool", ["key", key]);
  await waitFor(() => !shownWindows(question).includes(dialog), 5000, "the question to close");
}

async function clickButton(app, label) {
  await app.eval(`[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0]).click(); return 1;`, label);
}

async function makeUnsaved(app) {
  await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
  await waitFor(async () => (await app.invoke("get_project_state")).value?.dirty === true, 5000, "the back end to hold the change");
}

/** The program on a fresh page with a change not saved, so that a close is asked about. */
async function startUnsaved() {
  const app = await startApp();
  await freshPage(app);
  await makeUnsaved(app);
  return app;
}

/** The tables of the page's local storage with the first one changed by `edit`, then a new page over them. */
async function withStoredTable(app, edit) {
  await app.eval(
    `const tabs = JSON.parse(localStorage.getItem("modbus-tabs"));
     (${edit})(tabs[0]);
     window.__old = 1;
     setTimeout(() => { localStorage.setItem("modbus-tabs", JSON.stringify(tabs)); location.reload(); }, 0);
     return 1;`,
  );
  await waitFor(() => app.eval(`return window.__old === undefined && document.readyState === "complete" && !!document.querySelector(".btn-connect")`), 15000, "the page to load again");
}

const chartCards = `return [...document.querySelectorAll(".chart-card")].map((c) => {
  const r = c.getBoundingClientRect();
  return { addr: c.querySelector(".chart-card__addr").textContent, top: Math.round(r.top), height: r.height, drawn: !!c.querySelector(".spark-svg, .spark-empty") };
});`;

describe("the chart view with two formulas whose lines differ in height", () => {
  let app;
  let simPort;
  before(async () => {
    app = await startApp();
    await freshPage(app);
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    for (let address = 0; address < 16; address++) {
      const r = await app.invoke("set_server_register", { regType: "holding_registers", address, value: 1000 });
      assert.equal(r.ok, true, r.error);
    }
  });
  after(async () => app?.stop());

  test("draws every card and stays still", async () => {
    await withStoredTable(
      app,
      `(t) => {
        t.connection.mode = "tcp";
        Object.assign(t.connection.tcp, { host: "127.0.0.1", port: ${simPort} });
        Object.assign(t.modbus, { function_code: 3, start_address: 0, quantity: 16 });
        t.display.formulas = { 0: "x/10", 11: "(x-32)*5/9" };
      }`,
    );
    await app.click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
    await app.click(".btn-read-once");
    await waitFor(async () => (await app.eval(`return document.querySelectorAll(".app__main .reg-table tbody tr").length`)) > 0, 10000, "the reading");
    assert.deepEqual(await app.invoke("stop_modbus_server"), { ok: true, value: null });
    // The page's own drawings while idle in the table view, for comparison.
    await sleep(1000);
    const tableStart = await app.eval(`return window.__zelvornCommits`);
    assert.equal(typeof tableStart, "number", "the test build counts the page's drawings");
    await sleep(3000);
    const tableIdle = (await app.eval(`return window.__zelvornCommits`)) - tableStart;
    await app.click(".display-mode-tabs .mode-tab:nth-child(2)");
    await waitFor(async () => (await app.eval(chartCards)).length > 0, 5000, "the chart cards");
    const cards = await app.eval(chartCards);
    const byAddr = Object.fromEntries(cards.map((c) => [c.addr, c]));
    // The case holds: two lines that both show a raw value differ in height.
    assert.equal(await app.eval(`return document.querySelectorAll(".chart-card__raw").length`), 2);
    assert.notEqual(byAddr["Addr 0"].height, byAddr["Addr 10"].height, JSON.stringify(cards));
    assert.deepEqual(cards.map((c) => c.addr), Array.from({ length: 16 }, (_, i) => `Addr ${i}`));
    assert.ok(cards.every((c) => c.drawn), "every card has its drawing");
    // Idle: no reading, no input; the chart view adds no drawings of its own.
    await sleep(1000);
    const before = await app.eval(`return window.__zelvornCommits`);
    await sleep(3000);
    const idle = (await app.eval(`return window.__zelvornCommits`)) - before;
    console.log(`drawings in 3 s idle: ${tableIdle} in the table view, ${idle} in the chart view`);
    assert.ok(idle <= tableIdle + 1, `drawings while idle: ${idle} in the chart view, ${tableIdle} in the table view`);
    assert.equal(await app.eval(`return document.querySelectorAll(".chart-card").length`), 16);
    await app.screenshot("chart-lines-of-two-heights");
  });
});

describe("a view that throws", () => {
  let app;
  const projectFile = path.join(process.env.HOME, "Documents", "stopped-views.json");
  before(async () => {
    fs.mkdirSync(path.dirname(projectFile), { recursive: true });
    fs.rmSync(projectFile, { force: true });
    app = await startApp();
    await freshPage(app);
  });
  after(async () => app?.stop());

  test("leaves a notice whose Reload brings the views back with the project's path, and a close asks throughout", async () => {
    await app.presetDialog("save", projectFile);
    await clickButton(app, "Save As…");
    await waitFor(() => fs.existsSync(projectFile), 5000, "the project file");
    await makeUnsaved(app);

    // Test only, through WebDriver: every span the view library creates fails
    // until the notice stands (it has none), as a view's render does on a
    // fault; a new table's tab brings the first.
    await app.eval(`const create = document.createElement;
      document.createElement = function (tag, ...rest) {
        if (tag === "span" && !document.querySelector(".page-stopped")) throw new Error("forced render error");
        return create.call(this, tag, ...rest);
      };
      return 1;`);
    await app.click(".tab-bar__add");
    await waitFor(async () => (await app.eval(`const e = document.querySelector(".page-stopped__text"); return e && e.textContent`)) === "The page stopped: forced render error", 5000, "the notice");
    assert.equal(await app.eval(`return !!document.querySelector(".app")`), false, "the views are gone");

    // Nobody in the page hears the close: the program asks, Cancel by default.
    app.sendCloseRequest();
    const dialog = await waitFor(() => shownWindows(question)[0], 10000, "the native question");
    await answer(dialog, "Return");
    await sleep(500);
    assert.equal(app.exitStatus(), null, "Cancel keeps the program");

    await app.click(".page-stopped__reload");
    await waitFor(() => app.eval(`return document.readyState === "complete" && !!document.querySelector(".btn-connect")`), 15000, "the views again");
    await waitFor(async () => (await app.eval(`return document.querySelectorAll(".tab-bar__tab").length`)) === 2, 5000, "both tables from local storage");
    await waitFor(async () => (await app.eval(`const e = document.querySelector(".project-msg"); return e && e.textContent`)) === "stopped-views.json (unsaved)", 5000, "the path and the unsaved state");

    // The page asks again, and Save (its default) writes to the kept path.
    app.sendCloseRequest();
    const own = await waitFor(() => shownWindows(question)[0], 10000, "the page's question");
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", own]);
    execFileSync("xdotool", ["key", "Return"]);
    assert.equal(await app.waitForExit(15000), 0);
    assert.equal(JSON.parse(fs.readFileSync(projectFile, "utf8")).tabs.length, 2);
  });
});

describe("a page whose main thread is stuck", () => {
  let app;
  before(async () => {
    app = await startUnsaved();
  });
  after(async () => app?.stop());

  test("gets the native question at a real close: Cancel keeps the program, Don't Save ends it with 0", async () => {
    // From a timer, so that WebDriver has its answer first; after this only X-level input.
    await app.eval(`setTimeout(() => { for (;;) {} }, 200); return 1;`);
    await sleep(1000);
    const asked = Date.now();
    app.sendCloseRequest();
    nudge(app);
    const dialog = await waitFor(() => shownWindows(question)[0], 30000, "the native question");
    console.log(`native question ${Date.now() - asked} ms after the close request`);
    await answer(dialog, "Escape");
    await sleep(500);
    assert.equal(app.exitStatus(), null, "Cancel keeps the program");
    assert.equal(app.windowExists(), true);

    const again = Date.now();
    app.sendCloseRequest();
    const second = await waitFor(() => shownWindows(question)[0], 30000, "the native question again");
    console.log(`native question ${Date.now() - again} ms after the second close request`);
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", second]);
    execFileSync("xdotool", ["key", "alt+d"]); // Don't Save
    assert.equal(await app.waitForExit(10000), 0);
  });
});

/** Real X input for the window: WebKit checks its web process only when it has input for it. */
function nudge(app) {
  const id = String(app.window().id);
  execFileSync("xdotool", ["mousemove", "--window", id, "300", "300"]);
  execFileSync("xdotool", ["mousemove_relative", "5", "5"]);
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--window", id, "shift"]);
}

/** Fails if a question titled `question` shows within `ms`. */
async function noQuestionFor(ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    assert.deepEqual(shownWindows(question), [], what);
    await sleep(100);
  }
}

describe("a page busy in a long script", () => {
  let app;
  before(async () => {
    app = await startUnsaved();
  });
  after(async () => app?.stop());

  // As when a large project is opened: the page's script runs for a while, a
  // key is pressed, the window is closed. The program asks, since the page
  // cannot; the close it also sent the page is not asked about again.
  const busyMs = 25000; // long enough for WebKit's check on a loaded machine
  async function busyClose() {
    await app.eval(`setTimeout(() => { const end = Date.now() + ${busyMs}; while (Date.now() < end) {} window.__busyEnd = Date.now(); }, 200); return 1;`);
    await sleep(1000);
    nudge(app);
    app.sendCloseRequest();
    const dialog = await waitFor(() => shownWindows(question)[0], busyMs, "the program's question");
    return { dialog, shownAt: Date.now() };
  }

  test("Cancel: the page, once it recovers, asks nothing by itself; a later close gets the page's question", async () => {
    const { dialog, shownAt } = await busyClose();
    await answer(dialog, "Escape");
    // Waits for the page to run again.
    const busyEnd = await waitFor(() => app.eval(`return window.__busyEnd`), busyMs + 30000, "the page to recover");
    assert.ok(shownAt < busyEnd, "the question came while the page was busy: it was the program's");
    await noQuestionFor(5000, "a question with nobody closing");
    assert.equal(app.exitStatus(), null);

    app.sendCloseRequest();
    const own = await waitFor(() => shownWindows(question)[0], 30000, "the page's question");
    await sleep(3000);
    assert.deepEqual(shownWindows(question), [own], "one question for the close");
    await answer(own, "Escape");
    assert.equal(app.exitStatus(), null);
  });

  test("Don't Save: the program ends with 0 while the page is busy", async () => {
    const { dialog } = await busyClose();
    assert.deepEqual(shownWindows(question), [dialog]);
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    execFileSync("xdotool", ["key", "alt+d"]); // Don't Save
    assert.equal(await app.waitForExit(30000), 0);
  });
});

describe("a page still starting", () => {
  let app;
  const projectFile = path.join(process.env.HOME, "Documents", "starting.json");
  before(async () => {
    fs.mkdirSync(path.dirname(projectFile), { recursive: true });
    fs.rmSync(projectFile, { force: true });
    app = await startApp();
    await freshPage(app);
    // The page's own tables, so that the next page takes them up: a project
    // of 500 tables, opened, then changed.
    await app.presetDialog("save", projectFile);
    await clickButton(app, "Save Config");
    await waitFor(() => fs.existsSync(projectFile), 10000, "the saved project");
    const saved = JSON.parse(fs.readFileSync(projectFile, "utf8"));
    saved.tabs = Array.from({ length: 500 }, (_, i) => ({ ...saved.tabs[0], name: "T" + i }));
    fs.writeFileSync(projectFile, JSON.stringify(saved, null, 2));
    await app.presetDialog("open", projectFile);
    await clickButton(app, "Open Config");
    await waitFor(() => app.eval(`return document.querySelectorAll(".tab-bar__tab").length`).then((n) => n >= 500), 30000, "the opened tables");
    await makeUnsaved(app);
  });
  after(async () => app?.stop());

  test("a close it cannot hear yet gets no question from the program; the page's own comes once it listens", async () => {
    // Many tables make the start take a while; the page has not listened yet
    // during it and answers that it may still.
    await app.eval(`setTimeout(() => location.reload(), 0); return 1;`);
    const dialog = await waitFor(async () => {
      app.sendCloseRequest();
      await sleep(200);
      return shownWindows(question)[0];
    }, 60000, "a close question");
    await sleep(3000);
    assert.deepEqual(shownWindows(question), [dialog], "one question for the closes");
    // Save is the page's default; the program's question has no Save.
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    execFileSync("xdotool", ["key", "Return"]);
    assert.equal(await app.waitForExit(30000), 0);
    assert.equal(JSON.parse(fs.readFileSync(projectFile, "utf8")).tabs.length, 501);
  });
});

describe("a healthy page", () => {
  let app;
  const projectFile = path.join(process.env.HOME, "Documents", "healthy.json");
  before(async () => {
    fs.rmSync(projectFile, { force: true });
    app = await startUnsaved();
  });
  after(async () => app?.stop());

  test("asks its own question, and the program's never appears", async () => {
    await app.eval(`const z = window.__ZELVORN__, emit = z.emit;
      window.__heard = [];
      z.emit = (event, payload) => { const r = emit(event, payload); window.__heard.push([event, r]); return r; };
      return 1;`);
    await app.presetDialog("save", projectFile);
    app.sendCloseRequest();
    const dialog = await waitFor(() => shownWindows(question)[0], 10000, "the page's question");
    assert.deepEqual(await app.eval(`return window.__heard`), [["close-requested", true]]);
    // Long enough for a check of the web process; the program's question would show beside it.
    await sleep(5000);
    assert.deepEqual(shownWindows(question), [dialog]);
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    // Save is the page's default; the program's question has no Save.
    execFileSync("xdotool", ["key", "Return"]);
    assert.equal(await app.waitForExit(15000), 0);
    assert.equal(JSON.parse(fs.readFileSync(projectFile, "utf8")).tabs.length, 2);
  });
});
