// Two tables on one serial line, in the real program: the first table's
// device answers after the time limit, and the second table, read right
// behind it, still shows its own registers. The line is a socat
// pseudo-terminal pair with a scripted RTU slave on its far end.
// e2e time limit: 180 s (a run takes up to about 45 s on a busy machine)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { monitorHelpers, startApp, waitFor } from "./lib/app.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const slaveScript = path.resolve(here, "..", "peers", "scan_rtu_slave.py");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-serial-e2e-"));
const device = path.join(work, "device");
const line = path.join(work, "line");
const slaveLog = path.join(work, "slave.log");

const serial = { port: line, baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 };
const table = (name, start) => ({
  name,
  connection: { mode: "rtu", serial, tcp: { host: "127.0.0.1", port: 502, timeout_ms: 1000 } },
  modbus: { slave_id: 1, function_code: 3, start_address: start, quantity: 2, poll_interval_ms: 1000 },
  display: { mode: "unsigned", formatOverrides: {}, aliases: {}, formulas: {} },
});

const pageHelpers = `
  window.__t = {
    ${monitorHelpers}
    lastError() { return document.querySelector(".stat--error .stat__value")?.title ?? ""; },
    badge() { return document.querySelector(".status-badge")?.textContent; },
  };
  return true;`;

let app;
let socat;
let slave;

before(async () => {
  socat = spawn("socat", ["-d", "-d", `pty,raw,echo=0,link=${device}`, `pty,raw,echo=0,link=${line}`], { stdio: "ignore" });
  await waitFor(() => fs.existsSync(device) && fs.existsSync(line), 10000, "the pseudo-terminal pair");
  // Registers 0-1 hold 11 and 22, registers 100-101 hold 4660 and 22136;
  // the first request is answered 1.5 s late, the later ones at once.
  const log = fs.openSync(slaveLog, "w");
  slave = spawn("/usr/bin/python3", [slaveScript, "--late", "1500", device, line, "0", "1:0:11", "1:1:22", "1:100:4660", "1:101:22136"], {
    stdio: ["ignore", log, log],
  });
  await waitFor(() => fs.readFileSync(slaveLog, "utf8").includes("ready"), 10000, "the RTU slave");

  app = await startApp();
  await app.eval(`localStorage.clear(); return 1;`);
  const file = path.join(work, "line.json");
  fs.writeFileSync(file, JSON.stringify({ kind: "zelvorn-project", version: 3, tabs: [table("Late", 0), table("Behind", 100)] }, null, 2));
  await app.presetDialog("open", file);
  await app.eval(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Open Config").click(); return 1;`);
  await waitFor(async () => (await app.eval(`return document.querySelectorAll(".tab-bar__tab").length`)) === 2, 10000, "the two tables");
  await app.eval(pageHelpers);
});

after(async () => {
  await app?.eval("localStorage.clear(); return 1;").catch(() => {});
  await app?.stop();
  slave?.kill("SIGTERM");
  socat?.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
});

const h = (expr) => app.eval(`return window.__t.${expr};`);

async function click(css) {
  const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
  await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
}
const selectTab = (n) => click(`.tab-bar__tab:nth-child(${n})`);

test("the table read right after a late answer shows its own registers", async () => {
  for (const n of [1, 2]) {
    await selectTab(n);
    await click(".btn-connect");
    await waitFor(async () => (await h("badge()")) === "ONLINE", 10000, `table ${n} to connect`);
  }
  // The second read is sent while the first still waits for its device: in
  // that order (the two calls race for the line otherwise), and within the
  // first's limit, so that no driver round trip on a busy machine delays it.
  await selectTab(1);
  await app.webdriver("POST", "/execute/sync", { script: `document.querySelector(".btn-read-once").click(); return 1;`, args: [] });
  await waitFor(() => /^request \d+ 1 3 0$/m.test(fs.readFileSync(slaveLog, "utf8")), 5000, "the first table's request at the device");
  await app.webdriver("POST", "/execute/async", {
    script: `const done = arguments[0];
      document.querySelector(".tab-bar__tab:nth-child(2)").click();
      const second = () => document.querySelector(".mb-config__tab-name")?.textContent === "Behind" && !document.querySelector(".btn-read-once").disabled
        ? (document.querySelector(".btn-read-once").click(), done(true))
        : setTimeout(second, 5);
      second();`,
    args: [],
  });
  const behind = await waitFor(async () => {
    const s = await h("stats()");
    return s.tx === 1 && s.rx + s.err === 1 ? s : null;
  }, 15000, "the second table's read");
  const rows = await h("rows()");
  const behindError = await h("lastError()");
  await selectTab(1);
  const late = await waitFor(async () => {
    const s = await h("stats()");
    return s.rx + s.err === 1 ? s : null;
  }, 5000, "the first table's read");
  // Else the device was not late, and nothing was shown.
  assert.deepEqual(late, { tx: 1, rx: 0, err: 1 });
  assert.equal(await h("lastError()"), "Timeout after 1000ms");
  assert.deepEqual(behind, { tx: 1, rx: 1, err: 0 });
  assert.equal(behindError, "");
  assert.deepEqual(rows, [[100, "4660"], [101, "22136"]]);
  // The late answer went out before the second table's request came.
  assert.match(fs.readFileSync(slaveLog, "utf8"), /answered 1 0 2\nrequest \d+ 1 3 100\nanswered 1 100 2\n/);
});
