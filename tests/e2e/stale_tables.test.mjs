// A project too large for local storage leaves older tables there. A page
// that starts again after a stop (its web process killed, or its views threw
// and Reload was pressed) must not take those for the project's changes: it
// opens the project again from its file and says so, and whatever is then
// saved without choosing a file leaves the file as it was.
// The page is reached through the web inspector, which serves the page
// loaded after a crash too (a WebDriver session ends with the web process).
// e2e time limit: 300 s (two roads with an 8 MB project; a run takes about 90 s)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, test } from "node:test";

import { sleep, waitFor, WINDOW_TITLE } from "./lib/app.mjs";
import { startInspected } from "./lib/inspector.mjs";
import { webProcessesOf } from "./lib/procs.mjs";
import { clickText, projectText, storedTab } from "../../bench/webview_lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const docs = path.join(process.env.HOME, "Documents");
fs.mkdirSync(docs, { recursive: true });

const preset = (app, kind, answer) =>
  app.run(`return window.__ZELVORN__.invoke("plugin:automation|preset_dialog", arguments[0]).then(() => 1);`, { kind, answer });
const click = (app, label) => app.run(clickText, label);
const header = (app) => app.run(`return document.querySelector(".project-msg")?.textContent ?? null;`);
const tabNames = (app) => app.run(`return [...document.querySelectorAll(".tab-bar__name")].map((e) => e.textContent);`);
const notice = (app) => app.run(`return document.querySelector(".restart-notice__text")?.textContent ?? null;`);

/** 10 tables of 4,000 long aliases each: far more than local storage holds. */
function bigProject() {
  const tabs = Array.from({ length: 10 }, (_, i) => {
    const t = storedTab(`Line ${i + 1}`, 1502, { quantity: 10, aliases: 4000 });
    for (const [a, name] of Object.entries(t.display.aliases)) t.display.aliases[a] = `${name} `.repeat(5) + a + " (bar g)";
    return t;
  });
  return projectText(tabs);
}

/** Opens the big project and saves it as plant.json; answers its bytes. Then a table is added, not saved. */
async function openAndAddTable(app, plant) {
  const source = path.join(docs, "big-source.json");
  fs.writeFileSync(source, bigProject());
  await waitFor(() => app.run(`return !!document.querySelector(".tab-bar__add");`), 30000, "the page");
  await preset(app, "open", source);
  await click(app, "Open Config");
  await waitFor(async () => (await header(app)) === "big-source.json", 60000, "the big project");
  fs.rmSync(plant, { force: true });
  await preset(app, "save", plant);
  await click(app, "Save As…");
  await waitFor(async () => fs.existsSync(plant) && (await header(app)) === "plant.json", 30000, "plant.json");
  const bytes = fs.readFileSync(plant);
  console.log(`plant.json: ${(bytes.length / 1e6).toFixed(2)} MB`);
  assert.ok(bytes.length > 8e6, "a project larger than local storage");
  // Storage refused it: what it holds is older and small.
  const stored = await app.run(`return (localStorage.getItem("modbus-tabs") ?? "").length;`);
  assert.ok(stored < 1e6, `local storage holds ${stored} characters`);
  await app.run(`document.querySelector(".tab-bar__add").click(); return 1;`);
  await waitFor(async () => (await tabNames(app)).length === 11, 10000, "the added table");
  await waitFor(async () => (await header(app)) === "plant.json (unsaved)", 10000, "the unsaved change");
  return bytes;
}

/** After the page came back: the notice, the file's own tables, and saves that leave the file as it was. */
async function checkComeBack(app, plant, bytes) {
  const text = await waitFor(() => notice(app), 60000, "the notice of the page that started again");
  assert.match(
    text,
    /^The page stopped at .+ and started again\. The tables kept in local storage were not the last ones the page had, so they were not used: plant\.json was opened again from its file, and changes not saved before the stop are lost\. Nothing was resumed\.$/,
  );
  await waitFor(async () => (await tabNames(app)).length === 10, 30000, "the file's ten tables");
  assert.equal(await header(app), "plant.json");
  // A dialog would mean a file to choose: answered with none.
  await preset(app, "save", null);
  assert.equal(await click(app, "Save Config"), true);
  await sleep(3000);
  assert.ok(fs.readFileSync(plant).equals(bytes), "Save Config left plant.json as it was");
  // The close: nothing unsaved, so no question; a Save there would write the same.
  const { dirty } = await app.run(`return window.__ZELVORN__.invoke("get_project_state");`);
  assert.equal(dirty, false, "the back end holds nothing unsaved");
  await preset(app, "message", "Save");
  // A close request that comes while the window is busy may go unheard: sent again until it ends.
  const exit = await waitFor(async () => {
    execFileSync("/usr/bin/python3", [path.join(here, "lib", "xwin.py"), "close", WINDOW_TITLE, String(app.pid)]);
    for (let i = 0; i < 30 && !app.exitStatus(); i++) await sleep(100);
    return app.exitStatus();
  }, 60000, "the program to end on a close");
  assert.equal(exit.code, 0);
  assert.ok(fs.readFileSync(plant).equals(bytes), "plant.json as it was after the close");
}

describe("stored tables older than the page's, with a project too large for local storage", () => {
  let app;
  after(async () => app?.stop());

  test("the web process killed: the project comes back from its file, and plant.json stays as it was", async () => {
    const plant = path.join(docs, "plant.json");
    app = await startInspected();
    const bytes = await openAndAddTable(app, plant);
    const victims = webProcessesOf(app.pid);
    assert.ok(victims.length > 0);
    for (const pid of victims) process.kill(pid, "SIGKILL");
    app.drop();
    await waitFor(() => webProcessesOf(app.pid).some((p) => !victims.includes(p)), 30000, "a new web process");
    await checkComeBack(app, plant, bytes);
  });

  test("a view throws and Reload is pressed: the same", async () => {
    const plant = path.join(docs, "plant.json");
    await app?.stop();
    app = await startInspected();
    const bytes = await openAndAddTable(app, plant);
    // Every span the view library creates fails until the notice stands, as a
    // view's render does on a fault; the next table's tab brings the first.
    await app.run(`const create = document.createElement;
      document.createElement = function (tag, ...rest) {
        if (tag === "span" && !document.querySelector(".page-stopped")) throw new Error("forced render error");
        return create.call(this, tag, ...rest);
      };
      document.querySelector(".tab-bar__add").click();
      return 1;`);
    await waitFor(() => app.run(`return !!document.querySelector(".page-stopped__reload");`), 10000, "the error notice");
    // From a timer, so that the answer is out before the document goes.
    await app.run(`window.__old = 1; setTimeout(() => document.querySelector(".page-stopped__reload").click(), 500); return 1;`);
    await waitFor(() => app.run(`return window.__old === undefined && !!document.querySelector(".tab-bar__add");`).catch(() => (app.drop(), false)), 60000, "the reloaded page");
    await checkComeBack(app, plant, bytes);
  });
});
