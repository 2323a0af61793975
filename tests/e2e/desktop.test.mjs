// The program as a desktop window is used: minimised while it polls and logs,
// text pasted from another program, a web process that dies, any text in a
// command. Everything runs against the real program and real peers (our
// simulator read by mbpoll, xclip on the X clipboard) on loopback.
// e2e time limit: 240 s (a run takes up to about 55 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freePort, startApp, waitFor } from "./lib/app.mjs";
import { emptySelections, offerSelection } from "./lib/clipboard.mjs";
import { webProcessesOf } from "./lib/procs.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const pageHelpers = `
  window.__t = {
    ${fieldHelpers}
    stats() {
      const [tx, rx, err] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));
      return { tx, rx, err };
    },
    text(css) {
      const e = document.querySelector(css);
      return e ? e.textContent : null;
    },
    button(label) {
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
      if (!b) throw new Error("no button " + label);
      return b;
    },
    // Native setter and input event: the road typing takes, also in a view that is not shown.
    put(css, text) {
      const input = document.querySelector(css);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(text));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      return input.value;
    },
    // Counts how often the simulator view shows a new value at address 0.
    watchSimulatorRow() {
      this.simulatorChanges = 0;
      let last = null;
      const look = () => {
        const row = [...document.querySelectorAll(".server-reg-row")].find((r) => r.querySelector(".server-reg-addr")?.textContent === "0");
        const v = row?.querySelector(".server-reg-val")?.textContent ?? null;
        if (v !== null && v !== last) { last = v; this.simulatorChanges++; }
      };
      new MutationObserver(look).observe(document.querySelector(".server-reg-table"), { subtree: true, childList: true, characterData: true });
      return true;
    },
  };
  return true;`;

function csvLines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter((l) => l !== "").length : 0;
}

/** mbpoll reading holding register 0 of the simulator every 50 ms, printing as it goes. */
function watchRegister(port) {
  const proc = spawn("stdbuf", ["-oL", "mbpoll", "-m", "tcp", "-p", String(port), "-a", "1", "-0", "-r", "0", "-c", "1", "-l", "50", "-o", "1", "127.0.0.1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  proc.values = [];
  let buf = "";
  proc.stdout.on("data", (d) => {
    buf += d;
    const parts = buf.split("\n");
    buf = parts.pop();
    for (const line of parts) {
      const m = /^\[0\]:\s+(-?\d+)/.exec(line);
      if (m) proc.values.push({ at: Date.now(), value: Number(m[1]) });
    }
  });
  return proc;
}

/** How often the value changed among the readings taken from `from` to `to`. */
function changesBetween(values, from, to) {
  const seen = values.filter((v) => v.at >= from && v.at <= to);
  let n = 0;
  for (let i = 1; i < seen.length; i++) if (seen[i].value !== seen[i - 1].value) n++;
  return { changes: n, readings: seen.length };
}

describe("minimised, the program keeps its pace", () => {
  const docs = path.join(process.env.HOME, "Documents");
  const csvFile = path.join(docs, "hidden-log.csv");
  let app;
  let watcher;
  let simPort;
  const h = (expr) => app.eval(`return window.__t.${expr};`);

  async function click(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  before(async () => {
    fs.mkdirSync(docs, { recursive: true });
    fs.rmSync(csvFile, { force: true });
    const old = await startApp();
    await old.eval("localStorage.clear(); return 1;");
    await old.stop();
    app = await startApp();
    await app.eval(pageHelpers);
  });

  after(async () => {
    watcher?.kill("SIGTERM");
    await app?.stop();
  });

  test("polling at 100 ms, the CSV log, the value generator and the simulator view keep their rate while the window is unmapped", async () => {
    // The simulator, started from its own view so that the view refreshes its table.
    simPort = await freePort();
    await app.eval(`document.querySelector('.app-mode-toggle button:nth-child(2)').click(); return 1;`);
    await h(`put(".server-port-input", ${simPort})`);
    await app.eval(`window.__t.button("Start").click(); return 1;`);
    await waitFor(async () => (await h(`text(".server-status")`)) === "Running", 5000, "the simulator");
    // The generator fills holding registers 0..9 every 250 ms.
    await app.eval(`window.__t.button("250ms").click(); document.querySelector(".random-toggle input").click(); return 1;`);
    await waitFor(async () => (await h(`text(".random-toggle__label")`)) === "ON", 5000, "the generator");
    await h("watchSimulatorRow()");
    await app.eval(`document.querySelector('.app-mode-toggle button:nth-child(1)').click(); return 1;`);

    // One TCP table polling two registers of the simulator every 100 ms.
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    await h(`set(".conn-panel", "Port", ${simPort})`);
    await h(`set(".mb-config", "Quantity", 2)`);
    await h(`set(".mb-config", "Poll Interval (ms)", 100)`);
    await click(".btn-connect");
    await waitFor(async () => (await h(`text(".conn-panel .status-badge")`)) === "ONLINE", 10000, "the tab to connect");
    await click(".btn-read-once");
    await waitFor(async () => (await h("stats()")).rx === 1, 10000, "the first read");
    await app.presetDialog("save", csvFile);
    await app.eval(`window.__t.button("⏺ Log to CSV").click(); return 1;`);
    await waitFor(async () => (await h(`text(".mb-config__log-status")`)) === "Logging to hidden-log.csv", 5000, "logging");
    await click(".btn-start");
    watcher = watchRegister(simPort);
    await waitFor(() => watcher.values.length > 3, 10000, "mbpoll's first readings");

    // Unmapping is what a window manager does on minimise; there is none under Xvfb.
    const win = app.window().id;
    execFileSync("xdotool", ["windowunmap", "--sync", String(win)]);
    try {
      await waitFor(async () => (await app.eval("return document.visibilityState;")) === "hidden", 5000, "the page to be hidden");
      const rx0 = (await h("stats()")).rx;
      const rows0 = csvLines(csvFile);
      const sim0 = await h("simulatorChanges");
      const from = Date.now();
      await sleep(10000);
      const to = Date.now();
      const rx1 = (await h("stats()")).rx;
      const rows1 = csvLines(csvFile);
      const sim1 = await h("simulatorChanges");
      assert.equal(await app.eval("return document.visibilityState;"), "hidden", "hidden all along");
      const gen = changesBetween(watcher.values, from, to);
      console.log(
        `unmapped for ${to - from} ms: ${rx1 - rx0} reads, ${rows1 - rows0} CSV rows, ` +
          `${gen.changes} generator changes seen in ${gen.readings} mbpoll readings, ${sim1 - sim0} simulator view refreshes with a new value`,
      );
      // 100 reads are due; a page on the one-second grid makes about 11.
      assert.ok(rx1 - rx0 >= 50, `${rx1 - rx0} reads in 10 s`);
      assert.ok(rows1 - rows0 >= 50, `${rows1 - rows0} CSV rows in 10 s`);
      // 40 generator calls are due; on the grid about 10.
      assert.ok(gen.changes >= 25, `${gen.changes} generator changes in 10 s`);
      // 20 refreshes are due, each with a new value; on the grid about 10.
      assert.ok(sim1 - sim0 >= 15, `${sim1 - sim0} simulator view refreshes in 10 s`);
    } finally {
      execFileSync("xdotool", ["windowmap", "--sync", String(win)]);
    }
    await waitFor(async () => (await app.eval("return document.visibilityState;")) === "visible", 5000, "the page to be shown again");
    await click(".btn-stop");
  });
});

describe("among other programs", () => {
  let app;
  let xclip;
  let xclipPrimary;
  const h = (expr) => app.eval(`return window.__t.${expr};`);
  before(async () => {
    app = await startApp();
    await app.eval(pageHelpers);
  });

  after(async () => {
    xclip?.kill("SIGTERM");
    xclipPrimary?.kill("SIGTERM");
    await app?.stop();
  });

  test("Paste in the context menu replaces a field's text with what another program put on the clipboard", async () => {
    const mode = (name) => app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === arguments[0]).click(); return 1;`, name);
    const stored = (key) => app.eval(`return JSON.parse(localStorage.getItem(arguments[0]));`, key);
    await app.click(".mqtt-panel__title");
    const fields = [
      // [field, view, how to find its input, what it stored from the text or null]
      ["Start Address", "Client", `window.__t.field(".mb-config", "Start Address").querySelector("input")`,
        async () => (await stored("modbus-tabs"))[0].modbus.start_address],
      // Number inputs: no selection range, so the native paste alone would insert at the caret.
      ["MQTT Port", "Client", `window.__t.field(".mqtt-panel", "Port").querySelector("input")`,
        async () => (await stored("modbus-mqtt-config")).port],
      ["Listen Port", "Server", `document.querySelector("#server-port")`, null],
      ["generator interval", "Server", `document.querySelector(".random-interval-input")`, null],
      ["generator start address", "Server", `document.querySelector('.random-addr-input[placeholder="Start"]')`, null],
    ];
    const cases = [
      // [what offers it, xclip's target, the text of each field in turn]
      ["GTK, Qt and browsers", "text/plain;charset=utf-8", ["4321", "8884", "5030", "2500", "300"]],
      ["plain X11 programs", "UTF8_STRING", ["8765", "1884", "5021", "750", "42"]],
    ];
    for (const [owner, target, texts] of cases) {
      for (const [i, [name, view, input, storedValue]] of fields.entries()) {
        const text = texts[i];
        xclip = await offerSelection(text, { target });

        await mode(view);
        const before = await app.eval(`const e = ${input}; e.scrollIntoView({ block: "center" }); e.setAttribute("data-e2e", "paste-into"); return e.value;`);
        assert.notEqual(before, "", `${name} holds a value to replace`);
        assert.notEqual(before, text, `${name} holds another value than the clipboard`);
        const field = await app.find('[data-e2e="paste-into"]');
        // A real right-click, then a real click on Paste.
        await app.press(field, [2]);
        await waitFor(() => app.eval(`return !!document.querySelector(".ctx-menu");`), 5000, "the context menu");
        await app.eval(`[...document.querySelectorAll(".ctx-menu__item")].find((b) => b.textContent === "Paste").setAttribute("data-e2e", "paste"); return 1;`);
        await app.webdriver("POST", `/element/${await app.find('[data-e2e="paste"]')}/click`, {});
        const shown = () => app.eval(`return document.querySelector('[data-e2e="paste-into"]').value;`);
        await waitFor(async () => (await shown()) !== before, 5000, `the text from ${owner} in ${name}`).catch(() => {});
        assert.equal(await shown(), text, `${name} holds exactly the text from ${owner}`);
        // The field took it as typing: what it stands for follows.
        if (storedValue) await waitFor(async () => (await storedValue()) === Number(text), 5000, `the stored ${name} from ${owner}`);
        await app.eval(`document.querySelector('[data-e2e="paste-into"]').removeAttribute("data-e2e"); return 1;`);
        xclip.kill("SIGTERM");
        xclip = undefined;
      }
    }
    await mode("Client");
  });

  test("Paste with nothing to paste leaves a text field and number fields as they were", async (t) => {
    const stored = (key) => app.eval(`return JSON.parse(localStorage.getItem(arguments[0]));`, key);
    await app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === "Client").click();
      [...document.querySelectorAll(".conn-panel__mode-toggle .mode-tab")].find((b) => b.textContent === "TCP/IP").click(); return 1;`);
    if (!(await app.eval(`return !!document.querySelector(".mqtt-panel__fields")`))) await app.click(".mqtt-panel__title");
    const fields = [
      // [field, how to find its input, the selection to give it, what it stored]
      ["Host / IP Address", `window.__t.field(".conn-panel", "Host / IP Address").querySelector("input")`, [2, 5],
        async () => (await stored("modbus-tabs"))[0].connection.tcp.host],
      ["Start Address", `window.__t.field(".mb-config", "Start Address").querySelector("input")`, null,
        async () => (await stored("modbus-tabs"))[0].modbus.start_address],
      // A number input reports no selection.
      ["MQTT Port", `window.__t.field(".mqtt-panel", "Port").querySelector("input")`, null,
        async () => (await stored("modbus-mqtt-config")).port],
    ];
    const clipboards = [
      ["nobody owns CLIPBOARD or PRIMARY", async () => emptySelections()],
      ["another program offers an empty text on both", async () => {
        xclip = await offerSelection("", { selection: "clipboard" });
        xclipPrimary = await offerSelection("", { selection: "primary" });
      }],
    ];
    await app.eval(`window.__t.field(".mb-config", "Start Address").querySelector("input").setAttribute("data-e2e-start", ""); return 1;`);
    await h(`set(".mb-config", "Start Address", 1234)`);
    for (const [clipboard, prepare] of clipboards) {
      for (const [name, input, selection, storedValue] of fields) {
        await prepare();
        const field = `document.querySelector('[data-e2e="paste-into"]')`;
        await app.eval(`const e = ${input}; e.scrollIntoView({ block: "center" }); e.setAttribute("data-e2e", "paste-into");
          e.focus(); ${selection ? `e.setSelectionRange(${selection[0]}, ${selection[1]});` : ""} return 1;`);
        const look = () => app.eval(`const e = ${field}; let sel = null;
          try { sel = e.selectionStart === null ? null : [e.selectionStart, e.selectionEnd]; } catch {}
          return { value: e.value, sel, focused: document.activeElement === e };`);
        const storedBefore = await storedValue();
        await app.press(await app.find('[data-e2e="paste-into"]'), [2]);
        await waitFor(() => app.eval(`return !!document.querySelector(".ctx-menu");`), 5000, "the context menu");
        const before = await look();
        assert.notEqual(before.value, "", `${name} holds a value`);
        await app.eval(`[...document.querySelectorAll(".ctx-menu__item")].find((b) => b.textContent === "Paste").setAttribute("data-e2e", "paste"); return 1;`);
        await app.webdriver("POST", `/element/${await app.find('[data-e2e="paste"]')}/click`, {});
        await waitFor(() => app.eval(`return !document.querySelector(".ctx-menu");`), 5000, "the menu to close");
        await sleep(500);
        // Right after Paste, before the field is left and could put back a value of its own.
        const afterPaste = await look();
        t.diagnostic(`${clipboard}, ${name}: ${JSON.stringify(before)} -> ${JSON.stringify(afterPaste)}`);
        assert.deepEqual(afterPaste, { ...before, focused: true }, `${name} with ${clipboard}`);
        assert.deepEqual(await storedValue(), storedBefore, `the stored ${name} with ${clipboard}`);
        await app.eval(`const e = ${field}; e.blur(); e.removeAttribute("data-e2e"); return 1;`);
        xclip?.kill("SIGTERM");
        xclipPrimary?.kill("SIGTERM");
        xclip = xclipPrimary = undefined;
      }
    }
  });

  test("half an emoji in a command's argument arrives as U+FFFD, and the command runs", async () => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-text-")), "log.csv");
    for (const [label, text, expected] of [
      ["a high half", "Pump\ud83d", "Pump\ufffd"],
      ["a low half", "\ude00Pump", "\ufffdPump"],
      ["a whole emoji", "Pump\u{1F600}", "Pump\u{1F600}"],
    ]) {
      const r = await app.invoke("start_csv_log", { path: file, headers: ["timestamp", text] });
      assert.deepEqual(r, { ok: true, value: null }, label);
      assert.deepEqual(await app.invoke("stop_csv_log"), { ok: true, value: null });
      assert.equal(fs.readFileSync(file, "utf8"), `timestamp,${expected}\n`, label);
    }
  });
});

describe("a web process that dies", () => {
  let app;
  const h = (expr) => app.eval(`return window.__t.${expr};`);
  const projectFile = path.join(process.env.HOME, "Documents", "after-crash.json");

  before(async () => {
    fs.mkdirSync(path.dirname(projectFile), { recursive: true });
    fs.rmSync(projectFile, { force: true });
    const old = await startApp();
    await old.eval("localStorage.clear(); return 1;");
    await old.stop();
    app = await startApp();
    await app.eval(pageHelpers);
  });

  after(async () => app?.stop());

  // The brightness of a part of the window once it stops changing (themes fade).
  async function settledBrightness(rect) {
    let last = app.pixels(rect);
    return waitFor(async () => {
      await sleep(300);
      const now = app.pixels(rect);
      const same = Math.abs(now - last) < 1;
      last = now;
      return same ? now : null;
    }, 5000, "the window to settle");
  }

  test("the page comes back with its tables and the program still closes with exit code 0", async () => {
    // Unsaved changes: a second table with its own start address.
    await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
    await waitFor(async () => (await app.eval(`return document.querySelectorAll(".tab-bar__tab").length;`)) === 2, 5000, "the second table");
    await h(`set(".mb-config", "Start Address", 77)`);
    const stored = () => app.eval(`return localStorage.getItem("modbus-tabs");`);
    await waitFor(async () => JSON.parse(await stored())[1]?.modbus.start_address === 77, 5000, "the change in local storage");

    // WebDriver ends its session with the web process, so the page that comes
    // back is watched from outside: it shows the theme that local storage
    // holds, and a real click on "Save As…" writes its tables to a file.
    const win = app.window().id;
    execFileSync("xdotool", ["mousemove", "--window", String(win), "700", "1000"]);
    const button = await app.eval(
      `const r = window.__t.button("Save As…").getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    );
    const dark = await settledBrightness(button);
    await app.eval(`document.querySelector(".btn-theme-toggle").click(); return 1;`);
    await sleep(300);
    const light = await settledBrightness(button);
    assert.ok(light > dark + 30, `the light theme is brighter: ${light} against ${dark}`);
    const isLight = () => app.pixels(button) > (dark + light) / 2;
    await app.eval(`document.querySelector(".btn-theme-toggle").click(); return 1;`);
    await waitFor(async () => !isLight() && (await settledBrightness(button)) < (dark + light) / 2, 5000, "the dark theme again");
    // Only the stored page read afresh shows this.
    await app.eval(`localStorage.setItem("theme", "light"); return 1;`);
    await app.presetDialog("save", projectFile);
    await app.presetDialog("message", "Don't Save"); // should the page still count its state as unsaved

    const victims = webProcessesOf(app.pid);
    assert.ok(victims.length > 0, "a web process below the program");
    for (const pid of victims) process.kill(pid, "SIGKILL");

    await waitFor(isLight, 30000, "the stored page to come back");
    assert.ok(!webProcessesOf(app.pid).some((p) => victims.includes(p)), "a new web process");
    const cx = Math.round(button.x + button.width / 2);
    const cy = Math.round(button.y + button.height / 2);
    // The theme can show before the button takes clicks: a click that found
    // no button left the preset answer unused, so it is tried again.
    for (let attempt = 1; !fs.existsSync(projectFile); attempt++) {
      execFileSync("xdotool", ["mousemove", "--window", String(win), String(cx), String(cy), "click", "1"]);
      try {
        await waitFor(() => fs.existsSync(projectFile), 3000, "the project file");
      } catch (e) {
        if (attempt === 4) throw e;
      }
    }
    const saved = JSON.parse(fs.readFileSync(projectFile, "utf8"));
    assert.deepEqual(
      saved.tabs.map((t) => [t.name, t.modbus.start_address]),
      [
        ["Table 1", 0],
        ["Table 2", 77],
      ],
    );
    assert.equal(app.windowExists(), true);

    app.sendCloseRequest();
    assert.equal(await app.waitForExit(30000), 0);
  });
});
