// The program's shell in its real window: window, stored page, bridge
// errors, permissions, close and exit, native dialogs, credential store.
// e2e time limit: 360 s (a run takes up to about 73 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { startApp, waitFor, sleep, waitForDialog } from "./lib/app.mjs";


// Waits on a close or a dialog are guards for a loaded machine, not limits.
const closeWait = 30000;

/** Counts "close-requested" events the page receives, with their payloads. */
async function countCloseEvents(app) {
  await app.eval(`window.__closeEvents = 0; window.__closePayloads = [];
    window.__ZELVORN__.listen("close-requested", (e) => { window.__closeEvents++; window.__closePayloads.push(e.payload); });`);
  await waitFor(() => app.invoke("set_unsaved_changes", { dirty: false }).then((r) => r.ok), closeWait, "listener");
}

/**
 * A change in the page itself, reported to the back end. Set from outside,
 * the flag could still be overwritten by the report of a page that is
 * starting on a loaded machine.
 */
async function makeUnsaved(app) {
  await waitFor(() => app.eval(`const b = document.querySelector(".tab-bar__add"); if (!b) return false; b.click(); return true;`), closeWait, "the page's tab bar");
  await waitFor(async () => (await app.invoke("get_project_state")).value?.dirty === true, closeWait, "the back end to hold the change");
}

/**
 * Waits until a native dialog titled `title` is mapped, gives it a moment,
 * then puts the keyboard focus and the pointer on it (there is no window
 * manager under Xvfb to do that).
 */

describe("one running program", () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => app?.stop());

  test("window: title, 1440 x 1040, minimum 1100 x 750, 32 x 32 icon", () => {
    const w = app.window(); // found by its exact title and the program's pid
    assert.equal(w.width, 1440);
    assert.equal(w.height, 1040);
    assert.equal(w.minWidth, 1100);
    assert.equal(w.minHeight, 750);
    assert.deepEqual(w.icons, [[32, 32]]);
  });

  test("the stored page renders from the app scheme", async () => {
    const page = await app.eval(`return {
      href: location.href,
      root: document.getElementById("root")?.childElementCount ?? -1,
      title: document.title,
      module: !!document.querySelector('script[type="module"]'),
      styled: document.styleSheets.length };`);
    assert.equal(page.href, "app://localhost/index.html");
    assert.equal(page.title, "Zelvorn");
    assert.ok(page.root > 0, "the page rendered into #root");
    assert.ok(page.module);
    assert.ok(page.styled >= 1, "the style sheet loaded");
    const file = await app.screenshot("stored-page");
    assert.ok(fs.statSync(file).size > 1000);
  });

  test("commands: unknown names and bad arguments reject with the framework's texts", async () => {
    const cases = [
      ["no_such_command", {}, "Command no_such_command not found"],
      ["Exit_App", {}, "Command Exit_App not found"],
      ["set_unsaved_changes", {}, "invalid args `dirty` for command `set_unsaved_changes`: command set_unsaved_changes missing required key dirty"],
      ["set_unsaved_changes", { dirty: 1 }, "invalid args `dirty` for command `set_unsaved_changes`: invalid type: integer `1`, expected a boolean"],
    ];
    for (const [cmd, args, text] of cases) {
      assert.deepEqual(await app.invoke(cmd, args), { ok: false, error: text }, cmd);
    }
    assert.deepEqual(await app.invoke("set_unsaved_changes", { dirty: false, extra: [1] }), { ok: true, value: null });
  });

  test("answers carry any text whole, short or long: a project file's contents come back as saved", async () => {
    const mixed = "Grüße € Ж \u{1F600} \"quoted\" back\\slash\ttab\nline \u0001 end";
    const cases = [
      ["ascii.json", '{"kind": "zelvorn-project"}'],
      ["mixed.json", mixed],
      ["long-ascii.json", "0123456789abcdef".repeat(8192)],
      ["long-mixed.json", mixed.repeat(4000)],
    ];
    for (const [name, contents] of cases) {
      const file = path.join(app.dir, name);
      const saved = await app.invoke("save_project_file", { path: file, contents });
      assert.equal(saved.ok, true, `${name}: ${saved.error}`);
      const loaded = await app.invoke("load_project_file", { path: file });
      assert.equal(loaded.ok, true, `${name}: ${loaded.error}`);
      assert.equal(loaded.value.length, contents.length, name);
      assert.equal(loaded.value, contents, name);
    }
  });

  test("the simulator's snapshot arrives whole: every value, of its kind, in its place, members in order", async () => {
    // Edges of every table: first and last address, and values at the
    // borders of the packed form's six-bit digits.
    const edits = [];
    const regs = [[0, 65535], [1, 1], [2, 63], [3, 64], [4, 4095], [5, 4096], [65534, 32768], [65535, 65535]];
    for (const table of ["holding_registers", "input_registers"])
      for (const [address, value] of regs) edits.push([table, address, value]);
    for (const table of ["coils", "discrete_inputs"])
      for (const address of [0, 5, 6, 11, 65530, 65535]) edits.push([table, address, 1]);
    assert.equal((await app.invoke("reset_server_registers")).ok, true);
    for (const [regType, address, value] of edits) {
      const r = await app.invoke("set_server_register", { regType, address, value });
      assert.equal(r.ok, true, r.error);
    }
    const seen = await app.eval(`return window.__ZELVORN__.invoke("get_server_registers").then((s) => {
      const out = { keys: Object.keys(s), tables: {} };
      for (const [name, a] of Object.entries(s)) {
        const set = {};
        a.forEach((v, i) => { if (v !== false && v !== 0) set[i] = v; });
        out.tables[name] = { length: a.length, dense: Object.keys(a).length, kinds: [...new Set(a.map((v) => typeof v))], set };
      }
      return out;
    })`);
    assert.deepEqual(seen.keys, ["coils", "discrete_inputs", "holding_registers", "input_registers"]);
    for (const [name, t] of Object.entries(seen.tables)) {
      const bits = name === "coils" || name === "discrete_inputs";
      const expected = {};
      for (const [table, address, value] of edits) if (table === name) expected[address] = bits ? true : value;
      assert.deepEqual(t, { length: 65536, dense: 65536, kinds: [bits ? "boolean" : "number"], set: expected }, name);
    }
    assert.equal((await app.invoke("reset_server_registers")).ok, true);
  });

  test("posted texts that are not a call are answered with an error, and the bridge goes on", async () => {
    const cases = [
      ["[]", "The command call is not a JSON object"],
      ["{}", "The command call has no `cmd`"],
      ['{"cmd":5}', "The command name `cmd` is not a string"],
      ["{oops", "The command call is not valid JSON"],
      [42, "The command call is not a JSON text"],
    ];
    for (const [message, text] of cases) {
      const r = await app.eval(`const [m, done] = [arguments[0]];
        return window.webkit.messageHandlers.zelvorn.postMessage(m).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: e.message }));`, message);
      assert.equal(r.ok, false, String(message));
      assert.ok(r.e.startsWith(text), `${message} -> ${r.e}`);
    }
    assert.deepEqual(await app.invoke("set_unsaved_changes", { dirty: false }), { ok: true, value: null });
  });

  test("operations outside the permission set are refused", async () => {
    for (const op of ["plugin:fs|read_file", "plugin:shell|execute", "plugin:process|restart"]) {
      const r = await app.invoke(op, { path: "/etc/passwd" });
      assert.deepEqual(r, { ok: false, error: `Operation ${op} is not allowed for window main` });
    }
    // Admitted, but only web and mail addresses open.
    const file = await app.invoke("plugin:shell|open", { path: "file:///etc/passwd" });
    assert.deepEqual(file, { ok: false, error: "Only http, https and mailto addresses can be opened: file:///etc/passwd" });
  });

  test("navigation away from the stored page is refused", async () => {
    await app.eval(`location.href = "http://127.0.0.1:9/elsewhere"; return 1;`);
    await sleep(300);
    const opened = await app.eval(`return window.open("http://127.0.0.1:9/") === null;`);
    assert.equal(opened, true);
    assert.equal(await app.eval("return location.href"), "app://localhost/index.html");
    assert.deepEqual(await app.invoke("set_unsaved_changes", { dirty: false }), { ok: true, value: null });
  });

  test("preset dialog answers come back without a dialog", async () => {
    await app.presetDialog("message", "Don't Save");
    await app.presetDialog("save", "/tmp/preset.zproj");
    await app.presetDialog("open", null);
    const msg = await app.invoke("plugin:dialog|message", { message: "Save?", buttons: { yes: "Save", no: "Don't Save" } });
    assert.deepEqual(msg, { ok: true, value: "Don't Save" });
    assert.deepEqual(await app.invoke("plugin:dialog|save", {}), { ok: true, value: "/tmp/preset.zproj" });
    assert.deepEqual(await app.invoke("plugin:dialog|open", {}), { ok: true, value: null });
    const bad = await app.invoke("plugin:automation|preset_dialog", { kind: "colour", answer: "x" });
    assert.equal(bad.ok, false);
  });

  test("message box answered with xdotool: Return picks yes, Escape answers the cancel label", async () => {
    const args = {
      message: "Do you want to save the changes to your configuration before closing?",
      title: "Unsaved changes",
      kind: "warning",
      buttons: { yes: "Save", no: "Don't Save", cancel: "Cancel" },
    };
    for (const [key, answer] of [["Return", "Save"], ["Escape", "Cancel"]]) {
      const pending = app.invoke("plugin:dialog|message", args);
      await waitForDialog("Unsaved changes");
      execFileSync("xdotool", ["key", key]);
      assert.deepEqual(await pending, { ok: true, value: answer }, key);
    }
  });

  test("save dialog answered with xdotool gives the typed path", async () => {
    const target = path.join(process.env.HOME, "typed.zproj");
    const pending = app.invoke("plugin:dialog|save", {
      title: "Save Project",
      defaultPath: path.join(process.env.HOME, "suggested.zproj"),
      filters: [{ name: "Project", extensions: ["zproj"] }],
    });
    await waitForDialog("Save Project");
    execFileSync("xdotool", ["key", "ctrl+a"]);
    execFileSync("xdotool", ["type", "--delay", "20", target]);
    await sleep(500); // let the chooser's completion settle
    execFileSync("xdotool", ["key", "Return"]);
    assert.deepEqual(await pending, { ok: true, value: target });
  });

  test("open dialog answered with xdotool gives the chosen file; cancel gives null", async () => {
    const file = path.join(process.env.HOME, "existing.zproj");
    fs.writeFileSync(file, "{}");
    let pending = app.invoke("plugin:dialog|open", { title: "Open Project" });
    await waitForDialog("Open Project");
    execFileSync("xdotool", ["key", "ctrl+l"]);
    execFileSync("xdotool", ["type", "--delay", "20", file]);
    await sleep(500); // let the chooser's completion settle
    execFileSync("xdotool", ["key", "Return"]);
    assert.deepEqual(await pending, { ok: true, value: file });

    pending = app.invoke("plugin:dialog|open", { title: "Open Project" });
    await waitForDialog("Open Project");
    execFileSync("xdotool", ["key", "Escape"]);
    assert.deepEqual(await pending, { ok: true, value: null });
  });

  test("credential store: set, get, delete; the secret is never echoed", async () => {
    const secret = "mqtt-pa55 wörd";
    assert.deepEqual(await app.invoke("plugin:credentials|delete"), { ok: true, value: null });
    assert.deepEqual(await app.invoke("plugin:credentials|get"), { ok: true, value: null });
    assert.deepEqual(await app.invoke("plugin:credentials|set", { secret }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("plugin:credentials|get"), { ok: true, value: secret });
    assert.deepEqual(await app.invoke("plugin:credentials|delete"), { ok: true, value: null });
    assert.deepEqual(await app.invoke("plugin:credentials|get"), { ok: true, value: null });
    const bad = await app.invoke("plugin:credentials|set", { secret: 5 });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /invalid args `secret`/);
  });

  test("an answer for a page that was reloaded is dropped; the new page works", async () => {
    const marker = await app.eval(`window.__marker = 1;
      window.__ZELVORN__.invoke("plugin:dialog|message", { message: "still there?", title: "Pending" });
      return 1;`);
    assert.equal(marker, 1);
    await waitForDialog("Pending");
    await app.eval("location.reload(); return 1;");
    await waitFor(() => app.eval("return document.readyState === 'complete' && !!window.__ZELVORN__ && window.__marker === undefined"), 10000, "reload");
    execFileSync("xdotool", ["key", "Return"]); // answers into the gone page
    await sleep(300);
    assert.deepEqual(await app.invoke("set_unsaved_changes", { dirty: false }), { ok: true, value: null });
    assert.equal(app.exitStatus(), null);
  });
});

/** The soft and hard open-file limits of a process, as /proc shows them. */
function openFileLimits(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, "utf8").split("\n").find((l) => l.startsWith("Max open files"));
  const [soft, hard] = line.replace("Max open files", "").trim().split(/\s+/);
  return { soft, hard };
}

describe("start-up", () => {
  test("a soft open-file limit below the hard one is raised to the hard limit", async (t) => {
    const { hard } = openFileLimits("self");
    if (hard !== "unlimited" && Number(hard) <= 256) {
      t.skip(`SKIPPED: the hard open-file limit here is ${hard}, no room above the soft limit of 256 the test sets`);
      return;
    }
    const app = await startApp({ softFileLimit: 256 });
    try {
      const seen = openFileLimits(app.pid);
      assert.equal(seen.hard, hard, "the hard limit stays as it was");
      assert.equal(seen.soft, seen.hard, "the soft limit was not raised");
    } finally {
      await app.stop();
    }
  });
});

describe("close and exit", () => {
  test("with unsaved changes a real close request emits close-requested and the window stays; without, it closes with 0", async () => {
    const app = await startApp();
    try {
      await countCloseEvents(app);
      // The page's own close question is answered "Cancel" without a modal
      // box, which would otherwise swallow the second request.
      await app.presetDialog("message", "Cancel");
      await app.presetDialog("message", "Cancel");
      await makeUnsaved(app);
      app.sendCloseRequest();
      await waitFor(() => app.eval("return window.__closeEvents === 1"), closeWait, "close-requested");
      assert.equal(app.windowExists(), true);
      assert.equal(app.exitStatus(), null);
      // A second request while the flag is set is prevented as well.
      app.sendCloseRequest();
      await waitFor(() => app.eval("return window.__closeEvents === 2"), closeWait, "second close-requested");
      assert.equal(app.windowExists(), true);
      // Each close has its own number, by which the page asks whether it still stands.
      const [first, second] = await app.eval("return window.__closePayloads");
      assert.equal(typeof first?.close, "number", JSON.stringify(first));
      assert.equal(typeof second?.close, "number", JSON.stringify(second));
      assert.notEqual(first.close, second.close);

      assert.deepEqual(await app.invoke("set_unsaved_changes", { dirty: false }), { ok: true, value: null });
      app.sendCloseRequest();
      assert.equal(await app.waitForExit(closeWait), 0);
    } finally {
      await app.stop();
    }
  });

  test("WebDriver's close arrives as the view's close signal and is intercepted the same way", async () => {
    const app = await startApp();
    try {
      // The driver stops talking to a window it closed, so the page shows
      // that it got the event with a dialog the X server can see.
      await app.eval(`window.__ZELVORN__.listen("close-requested", () =>
        window.__ZELVORN__.invoke("plugin:dialog|message", { message: "seen", title: "close-requested seen" }));`);
      await makeUnsaved(app);
      await app.webdriver("DELETE", "/window").catch(() => {});
      // Ours, or the page's own close question (whichever shows first).
      await waitForDialog("(close-requested seen|Unsaved changes)", closeWait);
      assert.equal(app.windowExists(), true);
      assert.equal(app.exitStatus(), null);
      execFileSync("xdotool", ["key", "Return"]);
    } finally {
      await app.stop();
    }
  });

  test("exit_app with unsaved changes ends the process with 0", async () => {
    const app = await startApp();
    try {
      await countCloseEvents(app);
      await app.invoke("set_unsaved_changes", { dirty: true });
      app.invoke("exit_app").catch(() => {}); // the answer may never come
      assert.equal(await app.waitForExit(closeWait), 0);
      assert.equal(await app.eval("return window.__closeEvents").catch(() => 0), 0);
    } finally {
      await app.stop();
    }
  });
});
