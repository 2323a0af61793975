// Project files and the close question in the real program: tables kept
// across a restart, Save As through the real GTK dialog, Open of the saved
// and of a damaged file, and each answer of the unsaved-changes question.
// e2e time limit: 360 s (a run takes up to about 74 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startApp, waitFor, sleep, waitForDialog } from "./lib/app.mjs";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-project-e2e-"));

const tabNames = `return [...document.querySelectorAll(".tab-bar__name")].map((e) => e.textContent);`;
const projectMsg = `const e = document.querySelector(".project-msg"); return e ? {text: e.textContent, failed: e.classList.contains("project-msg--error")} : null;`;

// Storage outlives the program within a run: clear it, then start anew.
async function freshApp() {
  const old = await startApp();
  await old.eval("localStorage.clear(); return 1;");
  await old.stop();
  const app = await startApp();
  await waitFor(() => app.eval("return !!document.querySelector('.tab-bar__add')"), 10000, "page");
  return app;
}

async function addTab(app) {
  await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
}

async function clickButton(app, label) {
  const ok = await app.eval(
    `const b = [...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]); if (!b) return false; b.click(); return true;`,
    label,
  );
  assert.ok(ok, `button ${label}`);
}


after(() => fs.rmSync(work, { recursive: true, force: true }));

describe("tables and project files", () => {
  let app;
  before(async () => {
    app = await freshApp();
  });
  after(async () => {
    await app?.eval("localStorage.clear(); return 1;").catch(() => {});
    await app?.stop();
  });

  test("tables come back after a restart of the program", async () => {
    await addTab(app);
    await addTab(app);
    await waitFor(async () => (await app.eval(tabNames)).length === 3, 5000, "three tabs");
    const stored = JSON.parse(await app.eval(`return localStorage.getItem("modbus-tabs");`));
    assert.deepEqual(stored.map((t) => t.name), ["Table 1", "Table 2", "Table 3"]);
    await app.stop();
    app = await startApp();
    await waitFor(async () => (await app.eval(tabNames)).length === 3, 10000, "tabs after restart");
    assert.deepEqual(await app.eval(tabNames), ["Table 1", "Table 2", "Table 3"]);
  });

  test("Save As through the real dialog, then Open of the saved file", async () => {
    const file = path.join(work, "plant.json");
    await clickButton(app, "Save As…");
    const dialogId = await waitForDialog("Save File");
    execFileSync("xdotool", ["key", "--window", dialogId, "ctrl+a"]);
    execFileSync("xdotool", ["type", "--window", dialogId, "--delay", "20", file]);
    execFileSync("xdotool", ["key", "--window", dialogId, "Return"]);
    await waitFor(() => fs.existsSync(file), 10000, "saved file");
    const text = fs.readFileSync(file, "utf8");
    const saved = JSON.parse(text);
    assert.equal(saved.kind, "zelvorn-project");
    assert.deepEqual(saved.tabs.map((t) => t.name), ["Table 1", "Table 2", "Table 3"]);
    assert.ok(!text.endsWith("\n") && !text.startsWith("\uFEFF"));
    assert.ok(!("password" in saved.mqtt));
    await waitFor(async () => (await app.eval(projectMsg))?.text === "plant.json", 5000, "file name in the header");

    // Change the tables, then open the saved file: its three tables return, clean.
    await addTab(app);
    await waitFor(async () => (await app.eval(projectMsg))?.text === "plant.json (unsaved)", 5000, "unsaved mark");
    await app.presetDialog("open", file);
    await clickButton(app, "Open Config");
    await waitFor(async () => (await app.eval(tabNames)).length === 3, 5000, "opened tables");
    assert.deepEqual(await app.eval(projectMsg), { text: "plant.json", failed: false });
  });

  test("a damaged file shows the load error for six seconds and changes nothing", async () => {
    const bad = path.join(work, "damaged.json");
    fs.writeFileSync(bad, '{"kind": "zelvorn-project", "tabs": [');
    const before = await app.eval(tabNames);
    await app.presetDialog("open", bad);
    await clickButton(app, "Open Config");
    await waitFor(async () => (await app.eval(projectMsg))?.failed === true, 5000, "error message");
    // Shown no later than now: five seconds from here are within its six,
    // however long the checks and the screenshot take on a loaded machine.
    const seen = Date.now();
    assert.deepEqual(await app.eval(projectMsg), { text: "Not a valid Zelvorn project file (invalid JSON)", failed: true });
    assert.deepEqual(await app.eval(tabNames), before);
    await app.screenshot("project-load-error");
    await sleep(Math.max(0, seen + 5000 - Date.now()));
    assert.equal((await app.eval(projectMsg))?.failed, true, "still shown before six seconds");
    await waitFor(async () => (await app.eval(projectMsg))?.failed === false, 3000, "message gone after six seconds");

    const notUtf8 = path.join(work, "latin1.json");
    fs.writeFileSync(notUtf8, Buffer.from([0x7b, 0xe9, 0x7d]));
    await app.presetDialog("open", notUtf8);
    await clickButton(app, "Open Config");
    await waitFor(async () => (await app.eval(projectMsg))?.failed === true, 5000, "read error");
    assert.match((await app.eval(projectMsg)).text, /^Cannot read file: /);
  });
});

describe("names typed in the real Save dialog", () => {
  let app;
  const dir = path.join(work, "typed");
  before(async () => {
    fs.mkdirSync(dir);
    // Hidden by the project filter; it would come first in the Open dialog's list otherwise.
    fs.writeFileSync(path.join(dir, "aaa.txt"), "not a project");
    app = await freshApp();
  });
  after(async () => {
    await app?.eval("localStorage.clear(); return 1;").catch(() => {});
    await app?.stop();
  });

  const tabCount = async () => (await app.eval(tabNames)).length;
  const key = (id, k) => execFileSync("xdotool", ["key", "--window", id, k]);
  // Keys for the focused window (waitForDialog focuses it): the file list and
  // the question take no keys sent to their window.
  const press = (...keys) => execFileSync("xdotool", ["key", ...keys]);

  /** Save As, typing `name` into the real dialog's name field; gives the dialog's window. */
  async function saveAsTyping(name) {
    await clickButton(app, "Save As…");
    const id = await waitForDialog("Save File");
    key(id, "ctrl+a");
    execFileSync("xdotool", ["type", "--window", id, "--delay", "20", path.join(dir, name)]);
    await sleep(500); // let the chooser's completion settle
    key(id, "Return");
    return id;
  }

  test("a bare name is written with .json, and the Open dialog lists it", async () => {
    await saveAsTyping("myproj");
    await waitFor(() => fs.existsSync(path.join(dir, "myproj.json")) || fs.existsSync(path.join(dir, "myproj")), 10000, "a saved file");
    assert.deepEqual(fs.readdirSync(dir).sort(), ["aaa.txt", "myproj.json"]);
    await waitFor(async () => (await app.eval(projectMsg))?.text === "myproj.json", 5000, "the file name in the header");
    const saved = await tabCount();

    // Changed, then opened again through the real Open dialog: its first listed file in that folder.
    await addTab(app);
    await waitFor(async () => (await app.eval(projectMsg))?.text === "myproj.json (unsaved)", 5000, "the unsaved mark");
    await clickButton(app, "Open Config");
    await waitForDialog("Open File");
    press("ctrl+l");
    execFileSync("xdotool", ["type", "--delay", "20", dir + "/"]);
    await sleep(500);
    press("Return");
    await sleep(1000);
    press("ctrl+Home");
    press("Return");
    await waitFor(async () => (await tabCount()) === saved, 10000, "the saved tables opened again");
    assert.deepEqual(await app.eval(projectMsg), { text: "myproj.json", failed: false });
  });

  test("a name with its extension is written as typed", async () => {
    await saveAsTyping("x.json");
    await waitFor(async () => (await app.eval(projectMsg))?.text === "x.json", 10000, "the file name in the header");
    assert.deepEqual(fs.readdirSync(dir).sort(), ["aaa.txt", "myproj.json", "x.json"]);
  });

  test("a bare name whose .json file exists asks about that file; Cancel writes nothing, Replace writes it", async () => {
    const file = path.join(dir, "myproj.json");
    const before = "an earlier project";
    fs.writeFileSync(file, before);
    await addTab(app);
    const chooser = await saveAsTyping("myproj");
    await waitForDialog("Replace myproj\\.json\\?");
    press("Escape");
    // The chooser stays for another name, as with GTK's own question; closing it saves nothing.
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", chooser]);
    press("Escape");
    await sleep(1500);
    assert.equal(fs.readFileSync(file, "utf8"), before);
    assert.equal(fs.existsSync(path.join(dir, "myproj")), false);
    assert.match((await app.eval(projectMsg))?.text ?? "", / \(unsaved\)$/);

    await saveAsTyping("myproj");
    await waitForDialog("Replace myproj\\.json\\?");
    press("Return");
    await waitFor(async () => (await app.eval(projectMsg))?.text === "myproj.json", 10000, "the replaced file's name");
    assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).tabs.length, await tabCount());
    assert.equal(fs.existsSync(path.join(dir, "myproj")), false);
  });

  test("a bare name whose .json is a folder opens that folder and asks nothing; a name typed there is written in it", async () => {
    fs.mkdirSync(path.join(dir, "plant.json"));
    await addTab(app);
    const chooser = await saveAsTyping("plant");
    await sleep(1500);
    const questions = (() => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Replace "], { encoding: "utf8" }).trim();
      } catch {
        return "";
      }
    })();
    assert.equal(questions, "", "no question to replace a folder");
    assert.deepEqual(fs.readdirSync(path.join(dir, "plant.json")), []);
    // The chooser now shows that folder, its name field empty: a bare name goes there.
    execFileSync("xdotool", ["type", "--window", chooser, "--delay", "20", "inside"]);
    await sleep(500);
    key(chooser, "Return");
    await waitFor(async () => (await app.eval(projectMsg))?.text === "inside.json", 10000, "the file written in the folder");
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, "plant.json", "inside.json"), "utf8")).tabs.length, await tabCount());
  });
});

describe("closing with unsaved changes", () => {
  async function dirtyApp() {
    const app = await freshApp();
    await addTab(app);
    // The page reports the change to the back end before the close is judged.
    await sleep(500);
    return app;
  }

  test("a fresh start is clean: the first port filled in at start asks nothing, the window closes with 0", async () => {
    const app = await freshApp();
    try {
      // Only a machine with a serial port fills one in; this one has /dev/ttyS0.
      assert.ok(fs.existsSync("/dev/ttyS0"), "a serial port to fill in");
      const storedPort = () => app.eval(`return JSON.parse(localStorage.getItem("modbus-tabs"))[0].connection.serial.port;`);
      await waitFor(async () => (await storedPort()) !== "", 5000, "the first port filled in");
      await sleep(300);
      app.sendCloseRequest();
      assert.equal(await app.waitForExit(30000), 0);
    } finally {
      await app.stop();
    }
  });

  test("after a save nothing is unsaved: the window closes at once with exit code 0", async () => {
    // A machine with serial ports fills the first one into the new table at
    // start, which is a change; saving makes the state clean either way.
    const app = await freshApp();
    try {
      await sleep(1000);
      await app.presetDialog("save", path.join(work, "clean.json"));
      await clickButton(app, "Save As…");
      await waitFor(async () => (await app.eval(projectMsg))?.text === "clean.json", 5000, "saved");
      await sleep(300);
      app.sendCloseRequest();
      assert.equal(await app.waitForExit(30000), 0);
    } finally {
      await app.stop();
    }
  });

  test("Cancel keeps the window; Don't Save then ends with 0 and writes nothing", async () => {
    const app = await dirtyApp();
    try {
      await app.presetDialog("message", "Cancel");
      app.sendCloseRequest();
      await sleep(1500);
      assert.equal(app.exitStatus(), null);
      assert.ok(app.windowExists());
      await app.presetDialog("message", "Don't Save");
      app.sendCloseRequest();
      assert.equal(await app.waitForExit(30000), 0);
    } finally {
      await app.stop();
    }
  });

  test("Save with a known path writes the file, then ends with 0; a cancelled save dialog keeps the window", async () => {
    const app = await dirtyApp();
    const file = path.join(work, "on-close.json");
    try {
      await app.presetDialog("message", "Save");
      await app.presetDialog("save", null);
      app.sendCloseRequest();
      await sleep(1500);
      assert.equal(app.exitStatus(), null, "cancelled save dialog: still open");
      await app.presetDialog("save", file);
      await clickButton(app, "Save As…");
      await waitFor(() => fs.existsSync(file), 5000, "first save");
      fs.rmSync(file);
      await addTab(app);
      await sleep(500);
      await app.presetDialog("message", "Save");
      app.sendCloseRequest();
      assert.equal(await app.waitForExit(30000), 0);
      assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).tabs.length, 3);
    } finally {
      await app.stop();
    }
  });
});
