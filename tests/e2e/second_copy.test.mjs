// A second start for the same user while the program runs: both copies
// would share the web view's one store, which keeps only one writer's view,
// so one copy's tables would be lost. The second start must bring the
// running window to the front and end with 0, leaving the store to the first.
// Where the hand-over cannot work (a read-only data folder, a socket name too
// long), each start must still open its window.
// e2e time limit: 240 s
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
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

// ---- where the hand-over cannot work

const started = (a) => a.invoke("is_server_running");
const errorLine = (a) => fs.readFileSync(path.join(a.dir, "driver.log"), "utf8").split("\n").find((l) => l.startsWith("starting without the hand-over"));

/**
 * A program to start instead of the test build, for which `dir` is
 * read-only: as root a read-only mount of its own (a mount namespace), else
 * the folder's permissions. Null where neither can be had.
 */
function readOnlyFor(dir) {
  if (process.getuid() !== 0) {
    fs.chmodSync(dir, 0o555);
    return { binary: process.env.ZELVORN_BINARY };
  }
  try {
    execFileSync("unshare", ["--mount", "sh", "-c", `mount --bind -o ro "${dir}" "${dir}" && ! touch "${dir}/probe" 2>/dev/null`]);
  } catch {
    return null;
  }
  const runner = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-ro-")), "read-only-data");
  fs.writeFileSync(
    runner,
    `#!/bin/sh\nexec unshare --mount sh -c 'mount --bind -o ro "$0" "$0" && exec "$@"' "${dir}" "${process.env.ZELVORN_BINARY}" "$@"\n`,
    { mode: 0o755 },
  );
  return { binary: runner };
}

/** What two copies on one store make of it, for the note: each one's view of the other's writes. */
async function storeBetween(a, b) {
  await a.eval(`localStorage.setItem("probe", "from the first"); return 1;`);
  await b.eval(`localStorage.setItem("probe2", "from the second"); return 1;`);
  await new Promise((r) => setTimeout(r, 1500));
  return { secondSeesFirst: await b.eval(`return localStorage.getItem("probe");`), firstSeesSecond: await a.eval(`return localStorage.getItem("probe2");`) };
}

for (const where of ["a read-only data folder", "a socket name over the limit and no runtime folder"]) {
  test(`with ${where} a start opens its window on its own, and so does a second start`, async (t) => {
    await app?.stop();
    app = undefined;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-alone-"));
    let env;
    let options = {};
    let why;
    let before = null;
    if (where.startsWith("a read-only")) {
      const data = path.join(work, "data");
      fs.mkdirSync(data);
      env = { XDG_DATA_HOME: data };
      // A profile that was written before it became read-only.
      const earlier = await startApp({ env });
      await earlier.eval(`localStorage.setItem("probe0", "stored before"); return 1;`);
      await earlier.stop();
      const ro = readOnlyFor(data);
      if (!ro) return t.skip("SKIPPED: no read-only folder here (root without a mount namespace of its own)");
      options = ro;
      before = "probe0";
      why = /^starting without the hand-over to a running copy: cannot open .*\/instance\.lock: (Read-only file system|Permission denied)$/;
    } else {
      // The socket's name beside the lock is too long, and so it is in the
      // folder taken for a missing runtime folder.
      const long = path.join(work, "d".repeat(120));
      fs.mkdirSync(long);
      env = { XDG_DATA_HOME: long, XDG_CACHE_HOME: path.join(long, "cache"), XDG_RUNTIME_DIR: undefined };
      why = /^starting without the hand-over to a running copy: the instance socket's name is too long: /;
    }
    let first = await startApp({ ...options, env });
    let second;
    try {
      assert.deepEqual(await started(first), { ok: true, value: false });
      assert.match(errorLine(first) ?? "(no line)", why);
      second = await startApp({ ...options, env });
      assert.deepEqual(await started(second), { ok: true, value: false });
      assert.match(errorLine(second) ?? "(no line)", why);
      assert.ok(first.windowExists() && second.windowExists(), "both windows open");
      assert.equal(first.exitStatus(), null);

      const views = await storeBetween(first, second);
      if (before) views.bothSeeWhatWasStoredBefore = [await first.eval(`return localStorage.getItem("probe0");`), await second.eval(`return localStorage.getItem("probe0");`)];
      await first.stop();
      first = undefined;
      await second.stop();
      second = undefined;
      first = await startApp({ ...options, env });
      const kept = await first.eval(`return [localStorage.getItem("probe"), localStorage.getItem("probe2")];`);
      t.diagnostic(`store: ${JSON.stringify(views)}; the next start finds ${JSON.stringify(kept)}`);
    } finally {
      await first?.stop();
      await second?.stop();
    }
  });
}
