// The scan dialog and the simulator view in the real program, against real
// peers (pymodbus, mbpoll, plain TCP listeners). Network traffic stays on
// 127.0.0.x.
// e2e time limit: 360 s (a run takes up to about 73 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freePort, startApp, waitFor } from "./lib/app.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, "scan_sim_peers.py");
const rtuSlave = path.resolve(here, "..", "peers", "scan_rtu_slave.py");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts a peer process; resolves once it listens (or printed "ready"). */
function startPeer(args, ready, script = peers) {
  const proc = spawn("/usr/bin/python3", [script, ...args], { stdio: ["ignore", "pipe", "ignore"] });
  proc.lines = [];
  let buf = "";
  proc.stdout.on("data", (d) => {
    buf += d;
    const parts = buf.split("\n");
    buf = parts.pop();
    proc.lines.push(...parts);
  });
  return waitFor(ready(proc), 15000, `peer ${args.join(" ")}`).then(() => proc);
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.setTimeout(500);
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
    s.once("timeout", () => (s.destroy(), resolve(false)));
  });
}

function stopPeer(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    proc.once("exit", r);
    proc.kill("SIGTERM");
  });
}

/** One mbpoll run on 127.0.0.1; `values` after the host make it a write. */
function mbpoll(port, args, values = []) {
  const argv = ["-m", "tcp", "-p", String(port), "-a", "1", "-0", "-1", "-o", "2", ...args, "127.0.0.1", ...values.map(String)];
  return execFileSync("mbpoll", argv, {
    encoding: "utf8",
    timeout: 10000,
  });
}

/** Values of "[addr]: value" lines of mbpoll's output. */
function mbpollValues(out) {
  const m = {};
  for (const [, a, v] of out.matchAll(/^\[(\d+)\]:\s+(-?\d+)/gm)) m[Number(a)] = Number(v);
  return m;
}

/** Ends the session; the program's wrapper may still be writing its status file while its folder goes. */
async function stopApp(app) {
  try {
    await app?.stop();
  } catch (e) {
    if (e.code !== "ENOTEMPTY") throw e;
    await sleep(500);
    fs.rmSync(app.dir, { recursive: true, force: true });
  }
}

// ---- page helpers on top of the harness ----
async function xpath(app, expr) {
  const v = await app.webdriver("POST", "/element", { using: "xpath", value: expr });
  return Object.values(v)[0]; // the reference under the standard's element key
}
async function clickCss(app, css) {
  const v = await app.webdriver("POST", "/element", { using: "css selector", value: css });
  await app.webdriver("POST", `/element/${Object.values(v)[0]}/click`, {});
}
async function clickX(app, expr) {
  await app.webdriver("POST", `/element/${await xpath(app, expr)}/click`, {});
}
const BACKSPACE = "\uE003";
const ENTER = "\uE007";
/**
 * Replaces a field's text as a user would (WebDriver's clear would blur the
 * field first, which commits an empty text), then leaves it or presses Enter.
 */
async function setField(app, expr, text, { enter = false } = {}) {
  const id = await xpath(app, expr);
  await app.webdriver("POST", `/element/${id}/value`, { text: BACKSPACE.repeat(16) + String(text) + (enter ? ENTER : "") });
  if (!enter) await app.eval("document.activeElement && document.activeElement.blur()");
}
const dialogField = (label) =>
  `//div[contains(@class,"scan-dialog__fields")]//label[text()="${label}"]/following-sibling::*[1]`;
const panelField = (label) =>
  `//div[contains(@class,"conn-panel__fields")]//label[text()="${label}"]/following-sibling::*[1]`;

const scanState = (app) =>
  app.eval(`const q = (s) => document.querySelector(s);
    return {
      open: !!q(".scan-dialog"),
      scanning: !!q(".scan-dialog__actions .btn-disconnect"),
      progress: q(".scan-dialog__progress") ? q(".scan-dialog__progress span").textContent : null,
      rows: [...document.querySelectorAll(".scan-dialog__result-row")].map((r) => [
        r.querySelector(".scan-dialog__result-id").textContent,
        r.querySelector(".scan-dialog__result-data").textContent]),
      errorText: q(".scan-dialog__error") ? q(".scan-dialog__error").textContent : "" };`);

async function openScanDialog(app, kind) {
  await clickCss(app, ".conn-panel .btn-scan");
  await waitFor(() => scanState(app).then((s) => s.open), 5000, "the scan dialog");
  if (kind) await clickX(app, `//button[contains(@class,"scan-kind-tab") and text()="${kind}"]`);
}

async function runScanToEnd(app, ms = 30000) {
  await clickCss(app, ".scan-dialog__actions .btn-connect");
  return waitFor(
    () => scanState(app).then((s) => (!s.scanning && s.progress !== null ? s : null)),
    ms,
    "the scan to end",
  );
}

describe("scan dialog against real peers", () => {
  let app;
  const procs = [];
  const servers = [];
  before(async () => {
    app = await startApp();
    // A TCP tab aimed at the loopback subnet.
    await clickX(app, `//div[contains(@class,"conn-panel__mode-toggle")]/button[text()="TCP/IP"]`);
    await setField(app, panelField("Host / IP Address"), "127.0.0.1");
  });
  after(async () => {
    for (const s of servers) s.close();
    for (const p of procs) await stopPeer(p);
    await stopApp(app);
  });

  test("a Modbus host scan of 127.0.0.1-20 finds exactly the two pymodbus servers, and Use fills the tab", async () => {
    const port = await freePort();
    for (const [host, value] of [
      ["127.0.0.7", 1111],
      ["127.0.0.13", 2222],
    ])
      procs.push(await startPeer(["modbus", host, String(port), String(value)], () => () => canConnect(host, port)));
    await setField(app, panelField("Port"), port);

    await openScanDialog(app);
    // Input registers, so that "Use" visibly changes the tab's function code.
    await clickX(app, `${dialogField("Function Code")}`);
    await clickX(app, `//*[@role="option" and contains(., "FC04 — Read Input Registers")]`);
    await setField(app, dialogField("End Host"), 20);
    const end = await runScanToEnd(app);
    assert.equal(end.errorText, "");
    assert.equal(end.progress, "20 / 20");
    assert.deepEqual(
      end.rows.sort(),
      [
        ["127.0.0.13", "@0: [2222]"],
        ["127.0.0.7", "@0: [1111]"],
      ],
    );

    await clickX(app, `//div[contains(@class,"scan-dialog__result-row")][span[text()="127.0.0.13"]]/button`);
    assert.equal((await scanState(app)).open, false);
    const tab = await app.eval(`return document.evaluate('${panelField("Host / IP Address")}', document, null,
      XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.value`);
    assert.equal(tab, "127.0.0.13");
    const fc = await app.eval(`return [...document.querySelectorAll(".app__sidebar .dropdown-trigger")]
      .some((b) => b.textContent.startsWith("FC04 — Read Input Registers"))`);
    assert.equal(fc, true, "the tab reads input registers now");
    await app.screenshot("scan-modbus-used");
  });

  test("a LAN scan lists the open ports of the hosts that have them", async () => {
    const listening = { "127.0.0.41": [8000, 8080], "127.0.0.42": [80] };
    for (const [host, ports] of Object.entries(listening))
      for (const p of ports) {
        const srv = net.createServer((c) => c.destroy());
        await new Promise((res, rej) => srv.once("error", rej).listen(p, host, res));
        servers.push(srv);
      }
    await setField(app, panelField("Host / IP Address"), "127.0.0.1");
    await openScanDialog(app, "LAN Scan");
    await setField(app, dialogField("Start Host"), 40);
    await setField(app, dialogField("End Host"), 43);
    const end = await runScanToEnd(app);
    assert.equal(end.progress, "4 / 4");
    assert.deepEqual(
      end.rows.sort(),
      [
        ["127.0.0.41", "open: [8000, 8080]"],
        ["127.0.0.42", "open: [80]"],
      ],
    );
    await app.screenshot("scan-lan");
    await clickCss(app, ".scan-dialog__close");
  });

  test("a reversed host range shows the back end's text and finds nothing", async () => {
    await openScanDialog(app);
    await setField(app, dialogField("Start Host"), 200);
    await setField(app, dialogField("End Host"), 100);
    await clickCss(app, ".scan-dialog__actions .btn-connect");
    const end = await waitFor(() => scanState(app).then((s) => (s.errorText && !s.scanning ? s : null)), 10000, "the error");
    assert.equal(end.errorText, "Invalid host range");
    assert.deepEqual(end.rows, []);
    await clickCss(app, ".scan-dialog__close");
  });

  test("Stop mid-scan ends with full progress, done, and no host started after it", async () => {
    const port = await freePort();
    const silent = await startPeer(["silent", String(port), "1", "64"], (p) => () => p.lines.includes("ready"));
    procs.push(silent);
    await setField(app, panelField("Port"), port);
    await openScanDialog(app);
    await setField(app, dialogField("End Host"), 64);
    await setField(app, dialogField("Timeout (ms)"), 3000);
    await clickCss(app, ".scan-dialog__actions .btn-connect");
    // The first 32 hosts are held by listeners that never answer.
    await waitFor(() => silent.lines.some((l) => l.startsWith("conn ")), 5000, "the first probe");
    await clickCss(app, ".scan-dialog__actions .btn-disconnect");
    const end = await waitFor(
      () => scanState(app).then((s) => (!s.scanning ? s : null)),
      20000,
      "the stopped scan to end",
    );
    assert.equal(end.progress, "64 / 64");
    assert.deepEqual(end.rows, []);
    assert.equal(end.errorText, "");
    const probed = new Set(silent.lines.filter((l) => l.startsWith("conn ")).map((l) => l.slice(5)));
    assert.ok(probed.size > 0 && probed.size <= 32, `hosts probed after Stop: ${probed.size}`);
    await clickCss(app, ".scan-dialog__close");
    await stopPeer(silent);
  });
});

// The back end's scans share one cancel flag, which every scan clears at its
// start: a scan closed with ✕ must have answered before the next one starts,
// or the closed one goes on unseen (and holds its serial port).
describe("a scan closed with ✕ ends before the next one starts", () => {
  let app;
  const procs = [];
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-scan-close-"));
  const oldTimeoutMs = 3000;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    for (const p of procs) await stopPeer(p);
    await stopApp(app);
    fs.rmSync(work, { recursive: true, force: true });
  });

  /** Sets fields of the scan dialog in one go, the road typing takes. */
  const setDialogFields = (fields) =>
    app.eval(
      `const h = { ${fieldHelpers} };
       for (const [label, text] of arguments[0]) h.set(".scan-dialog__fields", label, text);
       return true;`,
      Object.entries(fields),
    );
  const dialogStart = () =>
    app.eval(`const b = document.querySelector(".scan-dialog__actions .btn-connect");
      const w = document.querySelector(".scan-dialog__waiting");
      return { start: b ? !b.disabled : null, waiting: w ? w.textContent : null };`);
  const badge = () => app.eval(`return document.querySelector(".conn-panel .status-badge").textContent`);
  /** A peer's logged requests ("TAG MS WHO ..."): when, and the host or slave id `idOf` makes of WHO. */
  const loggedRequests = (peer, tag, idOf) =>
    peer.lines
      .filter((l) => l.startsWith(tag + " "))
      .map((l) => l.split(" "))
      .map(([, t, who]) => ({ t: Number(t), id: idOf(who) }));

  /** Points the only tab at a serial port through a project file: the port list offers no pseudo-terminal. */
  async function aimAtSerialPort(port) {
    const file = path.join(work, "serial-tab.json");
    const clickText = (label) =>
      app.eval(`[...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]).click(); return 1;`, label);
    await app.presetDialog("save", file);
    await clickText("Save As…");
    const project = await waitFor(() => JSON.parse(fs.readFileSync(file, "utf8")), 10000, "the saved project");
    const [tab] = project.tabs;
    tab.connection = { ...tab.connection, mode: "rtu", serial: { ...tab.connection.serial, port } };
    fs.writeFileSync(file, JSON.stringify({ ...project, tabs: [tab] }, null, 2));
    await app.presetDialog("open", file);
    await clickText("Open Config");
    await waitFor(
      () => app.eval(`return document.querySelector(".logo-sub").textContent === "RTU Serial Monitor"`),
      10000,
      "the serial tab",
    );
  }

  const cases = [
    {
      name: "TCP hosts 127.0.0.1-55 that never answer",
      maxInFlight: 32,
      async setUp() {
        const port = await freePort();
        const silent = await startPeer(["silent", String(port), "1", "62"], (p) => () => p.lines.includes("ready"));
        procs.push(silent);
        await clickX(app, `//div[contains(@class,"conn-panel__mode-toggle")]/button[text()="TCP/IP"]`);
        await setField(app, panelField("Host / IP Address"), "127.0.0.1");
        await setField(app, panelField("Port"), port);
        return () => loggedRequests(silent, "req", (host) => Number(host.split(".")[3]));
      },
      oldScan: { "Start Host": 1, "End Host": 55, "Timeout (ms)": oldTimeoutMs },
      newScan: { "Start Host": 60, "End Host": 62, "Start Address": 0, "End Address": 0, "Timeout (ms)": 300 },
      isOld: (id) => id >= 1 && id <= 55,
    },
    {
      name: "serial slave ids 10-60 on a socat line",
      maxInFlight: 1,
      async setUp() {
        const a = path.join(work, "ttyProgram");
        const b = path.join(work, "ttySlave");
        const socat = spawn("socat", ["-d", "-d", `pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`], {
          stdio: "ignore",
        });
        procs.push(socat);
        await waitFor(() => fs.existsSync(a) && fs.existsSync(b), 10000, "the pseudo-terminals");
        // No id listed: it answers nobody and logs every request.
        const slave = await startPeer([b, a, "0"], () => () => true, rtuSlave);
        procs.push(slave);
        await aimAtSerialPort(a);
        return () => loggedRequests(slave, "request", Number);
      },
      oldScan: { "Start Slave ID": 10, "End Slave ID": 60, "Timeout (ms)": oldTimeoutMs },
      newScan: { "Start Slave ID": 1, "End Slave ID": 3, "Start Address": 0, "End Address": 0, "Timeout (ms)": 200 },
      isOld: (id) => id >= 10 && id <= 60,
    },
  ];

  for (const c of cases) {
    test(`${c.name}: ✕ after 1 s, reopen and scan again; no old request after the new scan's first; the tab connects`, async () => {
      const requests = await c.setUp();
      const old = () => requests().filter((r) => c.isOld(r.id));

      await openScanDialog(app);
      await setDialogFields(c.oldScan);
      await clickCss(app, ".scan-dialog__actions .btn-connect");
      const first = await waitFor(() => old()[0], 10000, "the old scan's first request");
      await sleep(Math.max(0, first.t + 1000 - Date.now()));
      const closedAt = Date.now();
      await clickCss(app, ".scan-dialog__close");

      await openScanDialog(app);
      const reopened = await dialogStart();
      await setDialogFields(c.newScan);
      const ready = await waitFor(
        () => dialogStart().then((s) => (s.start ? { ...s, at: Date.now() } : null)),
        15000,
        "Start Scan to be enabled",
      );
      await clickCss(app, ".scan-dialog__actions .btn-connect");
      const end = await waitFor(
        () => scanState(app).then((s) => (!s.scanning && (s.progress !== null || s.errorText) ? s : null)),
        30000,
        "the new scan to end",
      );
      // Whatever the old scan would still send has two of its time limits to arrive.
      await sleep(Math.max(0, closedAt + 2 * oldTimeoutMs + 1000 - Date.now()));
      await clickCss(app, ".scan-dialog__close");
      await clickCss(app, ".conn-panel .btn-connect");
      const status = await waitFor(() => badge().then((b) => (b === "ONLINE" || b === "ERROR" ? b : null)), 15000, "the connect");
      const connError = await app.eval(`const e = document.querySelector(".conn-panel__error"); return e ? e.textContent : ""`);
      if (status === "ONLINE") {
        await clickCss(app, ".conn-panel .btn-disconnect");
        await waitFor(() => badge().then((b) => b === "OFFLINE"), 5000, "the disconnect");
      }

      const all = requests();
      const newFirst = all.filter((r) => !c.isOld(r.id))[0]?.t ?? Infinity;
      const olds = old();
      const afterClose = olds.filter((r) => r.t >= closedAt).length;
      const afterNewFirst = olds.filter((r) => r.t >= newFirst).length;
      const inFlight = new Set(olds.filter((r) => r.t < closedAt && r.t > closedAt - oldTimeoutMs).map((r) => r.id)).size;
      console.log(
        `${c.name}: reopened ${JSON.stringify(reopened)}, Start enabled ${ready.at - closedAt} ms after ✕; ` +
          `old-scan requests: ${olds.length} in all, ${inFlight} in flight at ✕, ${afterClose} sent after ✕, ` +
          `${afterNewFirst} after the new scan's first; new scan: ${all.length - olds.length} requests, ` +
          `progress ${end.progress}, error "${end.errorText}"; connect: ${status} ${connError}`,
      );

      assert.deepEqual(reopened, { start: false, waiting: "Stopping the previous scan…" });
      assert.equal(end.errorText, "");
      assert.ok(newFirst < Infinity, "the new scan sent requests");
      assert.equal(afterNewFirst, 0, "old-scan requests after the new scan's first");
      assert.equal(afterClose, 0, "old-scan requests sent after ✕");
      assert.ok(inFlight >= 1 && inFlight <= c.maxInFlight, `old-scan probes in flight at ✕: ${inFlight}`);
      assert.equal(status, "ONLINE", connError);
    });
  }
});

describe("simulator view against mbpoll", () => {
  let app;
  let port;
  before(async () => {
    app = await startApp();
    port = await freePort();
    await clickX(app, `//button[contains(@class,"app-mode-btn") and text()="Server"]`);
    await setField(app, `//input[contains(@class,"server-port-input")]`, port);
    await clickCss(app, ".btn-server-start");
    await waitFor(() => app.eval(`return !!document.querySelector(".server-status--running")`), 5000, "Running");
  });
  after(async () => {
    await app?.invoke("stop_modbus_server");
    await stopApp(app);
  });

  const cellValue = (address) =>
    app.eval(`const r = [...document.querySelectorAll(".server-reg-row")]
      .find((r) => r.querySelector(".server-reg-addr").textContent === "${address}");
      return r ? r.querySelector(".server-reg-val").textContent : null;`);

  test("a holding register edited in the view is read by mbpoll; one written by mbpoll shows in the view", async () => {
    await clickX(app, `//div[contains(@class,"server-reg-row")][span[text()="5"]]/span[contains(@class,"server-reg-val")]`);
    await setField(app, `//input[contains(@class,"server-reg-edit")]`, 1234, { enter: true });
    await waitFor(() => cellValue(5).then((v) => v === "1234"), 5000, "the edited cell");
    assert.equal(mbpollValues(mbpoll(port, ["-t", "4", "-r", "5", "-c", "1"]))[5], 1234);

    mbpoll(port, ["-t", "4", "-r", "7"], [4321]);
    await waitFor(() => cellValue(7).then((v) => v === "4321"), 3000, "mbpoll's write in the view");
    await app.screenshot("simulator-edited");
  });

  test("the value generator changes the values mbpoll reads, within its value range", async () => {
    await setField(app, `//input[@placeholder="Min"]`, 100);
    await setField(app, `//input[@placeholder="Max"]`, 200);
    await setField(app, `//input[@placeholder="Start"]`, 20);
    await clickCss(app, `.random-preset:nth-of-type(1)`); // 250ms
    await clickCss(app, ".random-toggle");
    const read = () => mbpollValues(mbpoll(port, ["-t", "4", "-r", "20", "-c", "10"]));
    const first = await waitFor(() => {
      const v = read();
      return Object.values(v).length === 10 && Object.values(v).every((x) => x >= 100 && x <= 200) ? v : null;
    }, 5000, "generated values in range");
    const changed = await waitFor(() => {
      const v = read();
      return JSON.stringify(v) !== JSON.stringify(first) ? v : null;
    }, 5000, "a new set of values");
    assert.ok(Object.values(changed).every((x) => x >= 100 && x <= 200));
    const marked = await app.eval(
      `return [...document.querySelectorAll(".server-reg-row--random .server-reg-addr")].map((e) => Number(e.textContent))`,
    );
    assert.deepEqual(marked, [20, 21, 22, 23, 24, 25, 26, 27, 28, 29]);
    await clickCss(app, ".btn-server-stop");
    await waitFor(() => app.eval(`return !!document.querySelector(".server-status--stopped")`), 5000, "Stopped");
    const off = await app.eval(`return document.querySelector(".random-toggle__label").textContent`);
    assert.equal(off, "OFF");
    await clickCss(app, ".btn-server-start");
  });

  test("figures: one refresh (snapshot over the bridge, parsed, page rendered) and CPU while refreshing", async () => {
    // Printed, not asserted.
    const perRefresh = await app.webdriver("POST", "/execute/async", {
      script: `const done = arguments[0];
        (async () => {
          const t = [];
          const med = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
          const parse = [];
          const call = [];
          let text = "";
          for (let i = 0; i < 20; i++) {
            const t0 = performance.now();
            const s = await window.__ZELVORN__.invoke("get_server_registers");
            if (s.holding_registers.length !== 65536) throw new Error("short snapshot");
            call.push(performance.now() - t0);
            await new Promise((r) => requestAnimationFrame(() => r()));
            t.push(performance.now() - t0);
            if (i === 0) text = JSON.stringify(s);
            const t1 = performance.now();
            JSON.parse(text);
            parse.push(performance.now() - t1);
          }
          const small = [];
          for (let i = 0; i < 20; i++) {
            const t0 = performance.now();
            await window.__ZELVORN__.invoke("is_server_running");
            small.push(performance.now() - t0);
          }
          done({ median: med(t), max: Math.max(...t), call: med(call), parse: med(parse), small: med(small), bytes: text.length });
        })().catch((e) => done({ failure: String(e) }));`,
      args: [],
    });
    const pid = app.pid;
    // CPU seconds of the program and its web processes (its descendants).
    const cpuSeconds = () => {
      const rows = [];
      for (const d of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(d)) continue;
        try {
          const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
          const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          rows.push([Number(d), Number(f[1]), (Number(f[11]) + Number(f[12])) / 100]);
        } catch {
          // gone meanwhile
        }
      }
      const family = new Set([pid]);
      for (let grew = true; grew; ) {
        grew = false;
        for (const [p, pp] of rows) if (family.has(pp) && !family.has(p)) (family.add(p), (grew = true));
      }
      const sum = (keep) => rows.filter(([p]) => keep(p)).reduce((a, [, , c]) => a + c, 0);
      return { all: sum((p) => family.has(p)), program: sum((p) => p === pid) };
    };
    const pct = (a, b) => ((100 * (b - a)) / secs).toFixed(1);
    const secs = 10;
    const c0 = cpuSeconds();
    await sleep(secs * 1000);
    const c1 = cpuSeconds();
    // The same window with the server stopped: no refresh timer.
    await clickCss(app, ".btn-server-stop");
    await waitFor(() => app.eval(`return !!document.querySelector(".server-status--stopped")`), 5000, "Stopped");
    const i0 = cpuSeconds();
    await sleep(secs * 1000);
    const i1 = cpuSeconds();
    console.log(
      `simulator refresh: median ${perRefresh.median?.toFixed(1)} ms, max ${perRefresh.max?.toFixed(1)} ms per refresh, of which the call itself ${perRefresh.call?.toFixed(1)} ms ` +
        `(snapshot ${perRefresh.bytes} bytes; its JSON.parse alone ${perRefresh.parse?.toFixed(1)} ms; a small command ${perRefresh.small?.toFixed(2)} ms); ` +
        `program + web process while the view refreshes: ${pct(c0.all, c1.all)} % of one core ` +
        `(the program itself ${pct(c0.program, c1.program)} %), with the server stopped: ${pct(i0.all, i1.all)} % ` +
        `(/proc cputime over ${secs} s each)`,
    );
    assert.equal(perRefresh.failure, undefined);
    assert.ok(perRefresh.bytes > 1_000_000, `snapshot of ${perRefresh.bytes} bytes`);
  });
});
