// The register monitor in the real program: connection panel, Read Once,
// polling of two tables, the write panel, against our own simulator (started
// through the bridge) and an independent pymodbus slave, all on loopback.
// e2e time limit: 300 s (a run takes up to about 59 s on a busy machine)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { freePort, startApp, waitFor, canConnect, fieldHelpers, monitorHelpers } from "./lib/app.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const slaveScript = path.resolve(here, "..", "peers", "master_pymodbus_slave.py");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// Page helpers, run inside the web view. Fields are found by their panel and
// label, as a person finds them; values go in through the input's native
// setter and an input event, the road typing takes.
const pageHelpers = `
  window.__t = {
    ${fieldHelpers}
    pick(panel, label, option) {
      this.field(panel, label).querySelector(".dropdown-trigger").click();
      const o = [...document.querySelectorAll(".dropdown-menu__option")].find((e) => e.textContent === option);
      if (!o) throw new Error("no option " + option);
      o.click();
    },
    ${monitorHelpers}
    text(css) {
      const e = document.querySelector(css);
      return e ? e.textContent : null;
    },
  };
  return true;`;

describe("register monitor against real slaves", () => {
  let app;
  let slave;
  let simPort;
  let slavePort;
  let writeLog;
  const h = (expr) => app.eval(`return window.__t.${expr};`);
  const badge = () => h(`text(".status-badge")`);

  /** A real WebDriver click on the first element matching css. */
  async function click(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  async function selectTab(n) {
    await click(`.tab-bar__tab:nth-child(${n})`);
  }

  async function connectActive() {
    await click(".btn-connect");
    await waitFor(async () => (await badge()) === "ONLINE", 10000, "the tab to connect");
  }

  async function readOnce() {
    const before = (await h("stats()")).tx;
    await click(".btn-read-once");
    return waitFor(async () => {
      const s = await h("stats()");
      return s.tx === before + 1 && s.rx + s.err === s.tx ? s : null;
    }, 10000, "the read to be filed");
  }

  async function write(fcLabel, address, value) {
    await h(`pick(".write-panel", "Function Code", ${JSON.stringify(fcLabel)})`);
    await h(`set(".write-panel", "Address", ${JSON.stringify(String(address))})`);
    await app.eval(`const i = document.querySelector(".value-input"); i.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(i, arguments[0]);
      i.dispatchEvent(new Event("input", { bubbles: true }));`, String(value));
    const count = Number(((await h(`text(".write-count")`)) ?? "0").split(" ")[0]);
    await click(".btn-write");
    await waitFor(
      async () => (await h(`text(".write-count")`)) === `${count + 1} writes` || (await h(`text(".write-panel__error")`)),
      10000,
      "the write to answer",
    );
    assert.equal(await h(`text(".write-panel__error")`), null);
  }

  before(async () => {
    writeLog = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-monitor-")), "writes.log");
    slavePort = await freePort();
    slave = spawn("/usr/bin/python3", [slaveScript, "tcp", String(slavePort), writeLog], { stdio: "ignore" });
    await waitFor(() => canConnect(slavePort), 15000, "the pymodbus slave");

    app = await startApp();
    await app.eval(pageHelpers);
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    for (let i = 0; i < 10; i++) {
      const r = await app.invoke("set_server_register", { regType: "holding_registers", address: i, value: 100 + i });
      assert.equal(r.ok, true);
    }
  });

  after(async () => {
    await app?.stop();
    slave?.kill("SIGTERM");
  });

  test("a TCP tab connects to the simulator and Read Once fills the table", async () => {
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await h(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    assert.equal(await badge(), "OFFLINE");
    await connectActive();
    const s = await readOnce();
    assert.deepEqual(s, { tx: 1, rx: 1, err: 0 });
    assert.deepEqual(
      await h("rows()"),
      Array.from({ length: 10 }, (_, i) => [i, String(100 + i)]),
    );
  });

  test("writes a holding register and a coil to the simulator and reads them back", async () => {
    await write("FC06 — Write Single Register", 5, 777);
    await write("FC05 — Write Single Coil", 3, 1);
    const tables = await app.invoke("get_server_registers");
    assert.equal(tables.ok, true);
    assert.equal(tables.value.holding_registers[5], 777);
    assert.equal(tables.value.coils[3], true);
    assert.equal(tables.value.coils[2], false);

    await readOnce();
    assert.deepEqual((await h("rows()"))[5], [5, "777"]);

    await h(`pick(".mb-config", "Function Code", "FC01 — Read Coils")`);
    const s = await readOnce();
    assert.equal(s.err, 0);
    const coils = await h("rows()");
    assert.deepEqual(coils.slice(0, 5), [[0, "0"], [1, "0"], [2, "0"], [3, "1"], [4, "0"]]);
    await h(`pick(".mb-config", "Function Code", "FC03 — Read Holding Registers")`);
  });

  test("a second tab reads and writes the pymodbus slave", async () => {
    await click(".tab-bar__add");
    assert.equal(await h(`text(".mb-config__tab-name")`), "Table 2");
    // A new tab copies the active tab's connection: TCP, the simulator's port.
    assert.equal(await h(`set(".conn-panel", "Port", ${slavePort})`), String(slavePort));
    await connectActive();
    await readOnce();
    assert.deepEqual(await h("rows()"), Array.from({ length: 10 }, (_, i) => [i, String((i * 257) & 0xffff)]));

    await write("FC06 — Write Single Register", 2, 4242);
    assert.match(fs.readFileSync(writeLog, "utf8"), /^holding 2 4242$/m);
    await readOnce();
    assert.deepEqual((await h("rows()"))[2], [2, "4242"]);
  });

  test("polls two tabs, each at its own interval, until stopped", async () => {
    await selectTab(1);
    await h(`set(".mb-config", "Poll Interval (ms)", 200)`);
    const before1 = await h("stats()");
    await selectTab(2);
    await h(`set(".mb-config", "Poll Interval (ms)", 2000)`);
    const before2 = await h("stats()");

    await click(".btn-start");
    await waitFor(async () => (await h(`text(".polling-indicator")`)) !== null, 5000, "polling");
    assert.equal(await app.eval(`return document.querySelector(".btn-read-once").disabled`), true);
    await sleep(4500);
    await click(".btn-stop");
    // Reads in flight are still filed.
    const settled = () =>
      waitFor(async () => {
        const st = await h("stats()");
        return st.rx + st.err === st.tx ? st : null;
      }, 10000, "the last reads to be filed");
    const after2 = await settled();
    await selectTab(1);
    const after1 = await settled();

    const d1 = after1.tx - before1.tx;
    const d2 = after2.tx - before2.tx;
    console.log(`# polled 4.5 s: tab at 200 ms sent ${d1} reads, tab at 2000 ms sent ${d2}`);
    assert.ok(d2 >= 2, `the slow tab was read at once and on its period (${d2})`);
    assert.ok(d1 >= 2 * d2 + 4, `the fast tab was read more often (${d1} vs ${d2})`);
    assert.equal(after1.err, before1.err);
    assert.equal(after2.err, before2.err);
    assert.equal(after1.rx - before1.rx, d1);
    assert.equal(await h(`text(".polling-indicator")`), null);
  });

  test("a port where nothing listens shows \"Cannot connect to …\" under the panel", async () => {
    await click(".tab-bar__add");
    const closed = await freePort();
    await h(`set(".conn-panel", "Port", ${closed})`);
    await click(".btn-connect");
    await waitFor(async () => (await badge()) === "ERROR", 10000, "the failed connection test");
    const text = await h(`text(".conn-panel__error")`);
    assert.ok(text.startsWith(`Cannot connect to 127.0.0.1:${closed}: `), text);
    // Not connected: nothing to read or write on this tab.
    assert.equal(await app.eval(`return document.querySelector(".btn-read-once").disabled`), true);
    assert.equal(await app.eval(`return document.querySelector(".btn-write").disabled`), true);
  });

  test("figure: 125 registers every 100 ms from the simulator for 30 s", async () => {
    // Only the first tab stays connected, so only it is polled.
    await selectTab(2);
    await click(".btn-disconnect");
    await selectTab(1);
    await h(`set(".mb-config", "Quantity", 125)`);
    await h(`set(".mb-config", "Poll Interval (ms)", 100)`);
    // Two meters: animation frames (paced by the web view, which under Xvfb
    // draws in software and skips frames even when idle) and the longest gap
    // between ticks of a 5 ms timer, which is the longest task on the page's
    // one thread.
    const meter = `window.__m = { on: true, frames: 0, longestFrame: 0, longestTask: 0 };
      { const m = window.__m; let lf = performance.now(); let lt = lf;
        const step = (t) => { if (!m.on) return; m.longestFrame = Math.max(m.longestFrame, t - lf); lf = t; m.frames++; requestAnimationFrame(step); };
        requestAnimationFrame(step);
        const tick = setInterval(() => { const t = performance.now(); m.longestTask = Math.max(m.longestTask, t - lt - 5); lt = t; if (!m.on) clearInterval(tick); }, 5); }`;
    const stopMeter = `window.__m.on = false; return window.__m;`;

    await app.eval(meter);
    await sleep(5000);
    const idle = await app.eval(stopMeter);

    // The bridge and the simulator alone: sequential reads of 125 registers.
    const direct = await app.webdriver("POST", "/execute/async", {
      script: `const [connection, done] = arguments; const config = { slave_id: 1, function_code: 3, start_address: 0, quantity: 125, poll_interval_ms: 100 };
        (async () => { const t0 = performance.now(); for (let i = 0; i < 50; i++) await window.__ZELVORN__.invoke("read_modbus", { connection, config });
          done((performance.now() - t0) / 50); })();`,
      args: [{ mode: "tcp", serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 }, tcp: { host: "127.0.0.1", port: simPort, timeout_ms: 1000 } }],
    });

    await app.eval(meter);
    const before = await h("stats()");
    const started = Date.now();
    await click(".btn-start");
    await sleep(30000);
    await click(".btn-stop");
    const seconds = (Date.now() - started) / 1000;
    await sleep(300);
    const busy = await app.eval(stopMeter);
    const s = await h("stats()");
    const reads = s.rx - before.rx;
    console.log(
      `# 125 registers every 100 ms for ${seconds.toFixed(1)} s: ${(reads / seconds).toFixed(2)} reads/s (goal 9.5), ` +
        `${s.err - before.err} errors; one read_modbus round trip alone ${direct.toFixed(2)} ms`,
    );
    console.log(
      `# longest task while polling ${busy.longestTask.toFixed(1)} ms (idle ${idle.longestTask.toFixed(1)} ms); ` +
        `longest animation frame ${busy.longestFrame.toFixed(1)} ms over ${busy.frames} frames ` +
        `(idle ${idle.longestFrame.toFixed(1)} ms over ${idle.frames}); goal 50 ms`,
    );
    assert.ok(reads > 0);
    assert.equal(s.err, before.err);
    assert.deepEqual((await h("rows()"))[0], [0, "100"]);
  });
});
