// A second start for the same user while the program runs: both copies
// would share the web view's one store, which keeps only one writer's view,
// so one copy's tables would be lost. The second start must bring the
// running window to the front and end with 0, leaving the store to the first.
// e2e time limit: 150 s
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import { freshPage, startApp, waitFor } from "./lib/app.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let app;
let cover;
after(async () => {
  cover?.kill("SIGTERM");
  await app?.stop();
});

const tabNames = (a) => a.eval(`return [...document.querySelectorAll(".tab-bar__tab .tab-bar__name")].map((t) => t.textContent.trim());`);
const storedNames = (a) => a.eval(`return JSON.parse(localStorage.getItem("modbus-tabs") ?? "[]").map((t) => t.name);`);

/** Starts the program as a user does: no driver, same HOME and display. */
function startSecondCopy() {
  const child = spawn(process.env.ZELVORN_BINARY, [], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output };
}

test("a second start hands over to the running window and ends with 0; no stored table is lost", async () => {
  app = await startApp();
  await freshPage(app);
  await app.click(".tab-bar__add");
  await app.click(".tab-bar__add");
  await waitFor(async () => (await storedNames(app)).length === 3, 5000, "three stored tables");
  const before = await storedNames(app);

  // Another window over the program's, so that coming to the front shows.
  cover = spawn("/usr/bin/python3", [path.join(here, "lib", "xwin.py"), "cover"], { stdio: ["pipe", "pipe", "inherit"] });
  const coverId = await new Promise((resolve) => cover.stdout.once("data", (d) => resolve(JSON.parse(String(d)).id)));
  await waitFor(() => !app.isAbove(coverId), 5000, "the program's window under the cover");

  const second = startSecondCopy();
  const end = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
  if (end === null) second.child.kill("SIGKILL");
  assert.deepEqual(end, { code: 0, signal: null }, `the second start: ${second.output()}`);
  await waitFor(() => app.isAbove(coverId), 5000, "the running window brought to the front");

  // The first copy keeps its store and goes on writing it.
  assert.deepEqual(await storedNames(app), before);
  await app.click(".tab-bar__add");
  await waitFor(async () => (await storedNames(app)).length === 4, 5000, "the fourth table stored");
  const kept = await storedNames(app);

  cover.kill("SIGTERM");
  cover = undefined;
  await app.stop();
  app = await startApp();
  await waitFor(async () => (await storedNames(app)).length === 4, 10000, "the tables after the next start");
  assert.deepEqual(await storedNames(app), kept);
  const shown = await tabNames(app);
  assert.deepEqual(shown, kept);
});

test("after the running copy has ended, a start is the first copy again", async () => {
  await app?.stop();
  app = undefined;
  // Started by hand, without a driver: it must stay up and show its window.
  const alone = startSecondCopy();
  const early = await Promise.race([alone.exited, new Promise((r) => setTimeout(() => r(null), 4000))]);
  alone.child.kill("SIGTERM");
  assert.equal(early, null, `a lone start ended: ${alone.output()}`);
  await alone.exited;
});
