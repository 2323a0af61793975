// A web process that dies: the page that comes back keeps what the back end
// knew (unsaved changes, the project's path), and a page that dies at every
// start is not reloaded without end. WebDriver's session dies with the web
// process, so what follows a crash is watched from outside: processes in
// /proc, the window's pixels, real GTK dialogs answered with xdotool.
// e2e time limit: 300 s (three crashes, a reload and a close; a run takes about 60 s)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { sleep, startApp, waitFor } from "./lib/app.mjs";
import { treeCpu, webProcessesOf } from "./lib/procs.mjs";

const tabCount = () => `return document.querySelectorAll(".tab-bar__tab").length;`;

/** The X id of a shown window titled exactly `title`, or null. */
function shownWindow(title) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n")[0] || null;
  } catch {
    return null;
  }
}

/** A fresh program on an empty local storage, with one table and nothing unsaved. */
async function freshApp() {
  const old = await startApp();
  await old.eval("localStorage.clear(); return 1;");
  await old.stop();
  return startApp();
}

async function addTable(app) {
  await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
  await waitFor(async () => (await app.eval(tabCount())) === 2, 5000, "the second table");
  await waitFor(async () => JSON.parse(await app.eval(`return localStorage.getItem("modbus-tabs");`)).length === 2, 5000, "two tables in local storage");
}

function killWebProcesses(app) {
  const victims = webProcessesOf(app.pid);
  assert.ok(victims.length > 0, "a web process below the program");
  for (const pid of victims) process.kill(pid, "SIGKILL");
  return victims;
}

/** Sends close requests until `seen()` answers (the page may still be starting and drop one). */
async function closeUntil(app, seen, what) {
  return waitFor(async () => {
    app.sendCloseRequest();
    for (let i = 0; i < 20; i++) {
      await sleep(100);
      const v = seen();
      if (v) return v;
    }
    return null;
  }, 30000, what);
}

describe("the page that comes back after its web process died", () => {
  let app;
  const projectFile = path.join(process.env.HOME, "Documents", "kept-path.json");
  const savedTabs = () => JSON.parse(fs.readFileSync(projectFile, "utf8")).tabs.map((t) => t.name);

  before(async () => {
    fs.mkdirSync(path.dirname(projectFile), { recursive: true });
    fs.rmSync(projectFile, { force: true });
    app = await freshApp();
  });
  after(async () => app?.stop());

  test("still has unsaved changes: a close asks, and Save writes both tables to the file saved before", async () => {
    await app.presetDialog("save", projectFile);
    await app.eval(`[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Save As…").click(); return 1;`);
    await waitFor(() => fs.existsSync(projectFile), 5000, "the project file");
    assert.deepEqual(savedTabs(), ["Table 1"]);
    await addTable(app);
    await waitFor(async () => (await app.invoke("get_project_state")).value?.dirty === true, 5000, "the back end to hold the change");
    const { value } = await app.invoke("get_project_state");
    assert.deepEqual({ dirty: value.dirty, path: value.path }, { dirty: true, path: projectFile });

    const victims = killWebProcesses(app);
    await waitFor(() => webProcessesOf(app.pid).some((p) => !victims.includes(p)), 30000, "a new web process");

    // A page that forgot would let the close end the program at once.
    const dialog = await closeUntil(app, () => shownWindow("Unsaved changes") ?? (app.exitStatus() !== null ? "exited" : null), "the close question");
    assert.notEqual(dialog, "exited", "the program ended on a close without asking");
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    execFileSync("xdotool", ["key", "Return"]); // the default: Save
    // Saving to a path it no longer knew would open the save dialog instead of ending.
    assert.equal(await app.waitForExit(30000), 0);
    assert.deepEqual(savedTabs(), ["Table 1", "Table 2"]);
  });
});

function threadsOf(pid) {
  try {
    return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return 0;
  }
}

/**
 * Kills every web process of the program, the first one included, soon
 * after it is up: once it runs its own threads (killed while it still starts,
 * before it has told the program its pid, WebKit ends the whole program).
 * `started` lists each one seen up, `kills` how many were killed.
 */
function killEachWebProcess(app) {
  const started = [];
  let kills = 0;
  let on = true;
  const timer = setInterval(() => {
    for (const pid of webProcessesOf(app.pid)) {
      if (started.includes(pid) || threadsOf(pid) < 9) continue;
      started.push(pid);
      setTimeout(() => {
        if (!on) return;
        try {
          process.kill(pid, "SIGKILL");
          kills++;
        } catch {
          // ended by itself
        }
      }, 300);
    }
  }, 50);
  return {
    started,
    get kills() {
      return kills;
    },
    stop() {
      on = false;
      clearInterval(timer);
    },
  };
}

/**
 * The native notice in place of the page: the window's plain background in
 * its corner (where the page draws its header) and a line of text with a
 * button in its middle (a view without a page is the background alone).
 */
function noticeShown(app) {
  const { width, height } = app.window();
  const corner = app.pixels({ x: 0, y: 0, width: 300, height: 300 });
  const middle = app.pixels({ x: width / 2 - 200, y: height / 2 - 40, width: 400, height: 80 });
  return corner > 200 && middle < corner - 3;
}

/** Presses Return in the program's window: the notice's Reload button has the focus. */
function pressReload(app) {
  const id = String(app.window().id);
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  execFileSync("xdotool", ["key", "--window", id, "Return"]);
}

async function waitForNotice(app, killer, what) {
  await waitFor(() => noticeShown(app), 60000, what);
  // Whatever was still on its way: the process killed last, a reload.
  await sleep(1500);
  return killer.started.length;
}

describe("a page that dies at every start, with unsaved changes", () => {
  let app;
  let killer;
  before(async () => {
    app = await freshApp();
    await addTable(app);
    await waitFor(async () => (await app.invoke("get_project_state")).value?.dirty === true, 5000, "the back end to hold the change");
  });
  after(async () => {
    killer?.stop();
    await app?.stop();
  });

  test("reloads stop at the limit, the program idles, and a close asks natively before it ends", async () => {
    // Set while the page lives; the back end answers the native question with it.
    await app.presetDialog("message", "Cancel");
    killer = killEachWebProcess(app);
    const seen = await waitForNotice(app, killer, "the notice that the page stopped");
    // The first page and two reloads: the third crash within the minute stops it.
    assert.equal(killer.kills, 3);
    assert.equal(seen, 3);
    const cpu = await treeCpu(app.pid, 3000);
    assert.ok(cpu < 0.15, `idle while the notice is shown: ${cpu.toFixed(2)} cores`);
    assert.deepEqual(webProcessesOf(app.pid), [], "no web process is started meanwhile");
    assert.equal(noticeShown(app), true);

    app.sendCloseRequest();
    await sleep(2000);
    assert.equal(shownWindow("Unsaved changes"), null, "the preset answer, not a shown question");
    assert.equal(app.exitStatus(), null, "a preset Cancel keeps the program");

    // The page cannot save: the question offers only Don't Save and Cancel.
    app.sendCloseRequest();
    let dialog = await waitFor(() => shownWindow("Unsaved changes"), 30000, "the native close question");
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    execFileSync("xdotool", ["key", "Escape"]);
    await waitFor(() => !shownWindow("Unsaved changes"), 30000, "the question to close");
    await sleep(500);
    assert.equal(app.exitStatus(), null, "Cancel keeps the program");
    assert.equal(app.windowExists(), true);

    // Reload loads the page once; dying again within the minute, it is not reloaded.
    pressReload(app);
    await waitFor(() => killer.kills === 4, 30000, "the reloaded page's web process");
    assert.equal(await waitForNotice(app, killer, "the notice again"), 4);
    await sleep(2000);
    assert.equal(killer.started.length, 4, "one load for one Reload");

    app.sendCloseRequest();
    dialog = await waitFor(() => shownWindow("Unsaved changes"), 30000, "the native close question");
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", dialog]);
    execFileSync("xdotool", ["key", "alt+d"]); // Don't Save
    assert.equal(await app.waitForExit(30000), 0);
  });
});

describe("a page that dies at every start, nothing unsaved", () => {
  let app;
  let killer;
  before(async () => {
    app = await freshApp();
  });
  after(async () => {
    killer?.stop();
    await app?.stop();
  });

  test("Reload brings the page back; a crash right after shows the notice again, and a close there ends at once", async () => {
    killer = killEachWebProcess(app);
    assert.equal(await waitForNotice(app, killer, "the notice that the page stopped"), 3);
    killer.stop();

    pressReload(app);
    await waitFor(() => !noticeShown(app) && app.pixels({ x: 0, y: 0, width: 300, height: 300 }) < 150, 30000, "the page to come back");
    const back = webProcessesOf(app.pid);
    assert.equal(back.length, 1);
    await sleep(3000);
    assert.deepEqual(webProcessesOf(app.pid), back, "the page stays, loaded once");

    for (const pid of back) process.kill(pid, "SIGKILL");
    await waitFor(() => noticeShown(app), 30000, "the notice straight away");
    await sleep(1500);
    assert.deepEqual(webProcessesOf(app.pid), [], "no reload within the minute");
    app.sendCloseRequest();
    assert.equal(await app.waitForExit(30000), 0);
  });
});
