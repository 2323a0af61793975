// A file that never ends, for tests/e2e/selftest/run. It checks that it
// starts clean and leaves state for a rerun to find; then it starts a server
// that leaves its session and a child without the runner's mark in its
// environment, and waits forever.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

const note = (line) => fs.appendFileSync(process.env.ZELVORN_SELFTEST_RECORD, line + "\n");
// A pid with the start time of its process, which a reused pid does not share.
const started = (pid) => fs.readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[19];
const left = "left-by-an-earlier-run";
const secret = ["service", "zelvorn-e2e-selftest"];

test("starts from a clean state", () => {
  for (const dir of [os.homedir(), os.tmpdir()]) {
    assert.ok(!fs.existsSync(path.join(dir, left)), `${dir} holds what an earlier run left`);
    fs.writeFileSync(path.join(dir, left), "");
  }
  // secret-tool answers 1 when the keyring holds no such secret.
  assert.equal(spawnSync("secret-tool", ["lookup", ...secret]).status, 1, "the keyring holds an earlier run's secret");
  execFileSync("secret-tool", ["store", "--label=selftest", ...secret], { input: "from-an-earlier-run" });
  note("clean");
});

test("waits forever", async () => {
  const server = spawn(
    "/usr/bin/python3",
    ["-c", "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\nprint(s.getsockname()[1], flush=True)\ntime.sleep(3600)"],
    { detached: true, stdio: ["ignore", "pipe", "ignore"] },
  );
  const port = await new Promise((resolve) => server.stdout.once("data", (d) => resolve(Number(String(d).trim()))));
  const unmarked = spawn("sleep", ["3600"], { env: {}, stdio: "ignore" });
  note(`port ${port}`);
  for (const pid of [process.pid, server.pid, unmarked.pid]) note(`process ${pid} ${started(pid)}`);
  await new Promise(() => setInterval(() => {}, 1000));
});
