// A long unattended run of the real program: 8 tabs x 125 holding registers
// every 100 ms from 8 slaves of their own (127.0.0.2 to .9, registers that
// count their reads), CSV logging on and MQTT at QoS 1 to a local mosquitto
// with a subscriber. Every minute it samples the memory (RSS, PSS, private),
// descriptors and threads of the back end, the web process and the network
// process, and the page's DOM nodes, and writes the sample to the log at once
// (a run cut short keeps its figures; bench/soak_summary.mjs reads them). At
// the end it prints the slope of each after warm-up (least squares, per hour
// and per 100,000 readings) and the readings the slaves served beside the
// CSV rows and MQTT messages: equal when nothing was lost.
// Run: bench/soak [minutes] [log file] [binary]
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { processTree } from "../tests/e2e/lib/procs.mjs";
import { openAndConnect, printFits, served, soakProject, startBroker, startSlaves } from "./soak_lib.mjs";
import { clickText } from "./webview_lib.mjs";

const TABS = 8;
const MINUTES = Number(process.env.ZELVORN_SOAK_MINUTES ?? 60);
const SAMPLE_MS = Number(process.env.ZELVORN_SOAK_SAMPLE_MS ?? 60000);
// Start-up allocations and caches filling are not growth: the fits leave out
// the first sixth of the run (at most 10 minutes).
const WARMUP_MIN = Math.min(10, MINUTES / 6);
const logFile = path.resolve(process.env.ZELVORN_SOAK_LOG ?? `soak-${new Date().toISOString().replace(/[:.]/g, "-")}.log`);
const TOPIC = "zelvorn/soak";
const PROBE = "zelvorn/soak-probe";
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-soak-"));
// The broker drops to a user of its own: it must read its files here.
fs.chmodSync(work, 0o755);

const run = promisify(execFile);
const log = (line) => fs.appendFileSync(logFile, line + "\n");
const say = (line) => {
  console.log(line);
  log(line);
};

const slaves = await startSlaves(TABS, work);
const broker = await startBroker(work);

// The subscriber prints each message's topic; its lines are counted as they come.
let messages = 0;
let probes = 0;
const subscriber = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(broker.port), "-i", "soak-sub", "-q", "1", "-t", TOPIC, "-t", PROBE, "-F", "%t"], {
  stdio: ["ignore", "pipe", "ignore"],
});
let partial = "";
subscriber.stdout.on("data", (d) => {
  const lines = (partial + d).split("\n");
  partial = lines.pop();
  for (const l of lines) {
    if (l === PROBE) probes++;
    else if (l !== "") messages++;
  }
});

/** Lines of a growing file, read from where the last call stopped. */
function lineCounter(file) {
  let offset = 0;
  let lines = 0;
  const buf = Buffer.alloc(1 << 20);
  return () => {
    if (!fs.existsSync(file)) return 0;
    const fd = fs.openSync(file, "r");
    try {
      for (let n; (n = fs.readSync(fd, buf, 0, buf.length, offset)) > 0; offset += n)
        for (let i = 0; i < n; i++) if (buf[i] === 10) lines++;
    } finally {
      fs.closeSync(fd);
    }
    return lines;
  };
}
const csvFile = path.join(work, "soak.csv");
const csvLines = lineCounter(csvFile);
const csvRows = () => Math.max(0, csvLines() - 1); // less the header

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? NaN);
  return { rss: field("VmRSS") / 1024, threads: field("Threads") };
}
// PSS shares the pages of libraries among every process that maps them, so it
// moves when other programs start or end; the private pages are this
// process's alone.
function rollup(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)[1]);
    return { pss: kb("Pss") / 1024, private: (kb("Private_Clean") + kb("Private_Dirty")) / 1024 };
  } catch {
    return { pss: NaN, private: NaN };
  }
}
function fds(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
}
const ROLES = [
  ["backend", (p, root) => p.pid === root],
  ["web", (p) => p.comm.startsWith("WebKitWebProces")],
  ["network", (p) => p.comm.startsWith("WebKitNetworkP")],
];
/** Memory (MB), descriptors and threads of each of the program's processes. */
function processFigures(root) {
  const tree = processTree(root);
  const out = {};
  for (const [role, is] of ROLES) {
    const found = tree.filter((p) => is(p, root));
    if (found.length !== 1) {
      out[role] = { count: found.length };
      continue;
    }
    const { pid } = found[0];
    try {
      out[role] = { pid, ...status(pid), ...rollup(pid), fds: fds(pid) };
    } catch {
      out[role] = { pid, gone: true };
    }
  }
  return out;
}

let app;
const samples = [];
let t0;
async function sample() {
  const minutes = (Date.now() - t0) / 60000;
  const dom = await app.eval(`return document.getElementsByTagName("*").length;`).catch(() => NaN);
  const s = {
    t: new Date().toISOString(),
    minutes: Number(minutes.toFixed(3)),
    load: Number(os.loadavg()[0].toFixed(1)),
    reads: served(slaves) - baseline,
    rows: csvRows(),
    messages,
    dom,
    ...processFigures(app.pid),
  };
  samples.push(s);
  log(JSON.stringify(s));
  const p = (r) => (s[r]?.rss === undefined ? `${r} ?` : `${r} ${s[r].rss.toFixed(0)}/${s[r].pss.toFixed(0)}/${s[r].private.toFixed(0)} MB ${s[r].fds} fd ${s[r].threads} thr`);
  console.log(`${minutes.toFixed(1).padStart(6)} min  ${ROLES.map(([r]) => p(r)).join("  ")}  dom ${dom}  load ${s.load}  reads ${s.reads} rows ${s.rows} msgs ${s.messages}`);
}

let failure;
let baseline = 0; // readings before logging started
try {
  say(`# soak: ${TABS} tabs x 125 holding registers every 100 ms, CSV log, MQTT QoS 1; ${MINUTES} min, a sample every ${SAMPLE_MS / 1000} s`);
  say(`# started ${new Date().toISOString()} on ${os.hostname()}, binary ${process.env.ZELVORN_BINARY}, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  // A probe through the broker shows the subscription is in place.
  await waitFor(async () => {
    await run("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(broker.port), "-q", "1", "-t", PROBE, "-m", "probe"]);
    await sleep(300);
    return probes > 0;
  }, 30000, "the subscriber");

  const file = path.join(work, "soak.json");
  fs.writeFileSync(file, soakProject(slaves, broker.port, TOPIC, "zelvorn-soak"));

  app = await startApp();
  // Logging starts once there is data: one reading, before anything is logged or published.
  await openAndConnect(app, file, TABS, slaves);
  baseline = served(slaves);
  await app.eval(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
  await waitFor(() => app.eval(`const b = document.querySelector(".mqtt-panel .btn-mqtt"); if (b) b.click(); return !!b;`), 5000, "the MQTT button");
  await waitFor(
    () => app.eval(`return document.querySelector(".mqtt-panel__title .status-badge").textContent === "CONNECTED";`),
    10000,
    "MQTT to connect",
  );
  await app.presetDialog("save", csvFile);
  if (!(await app.eval(clickText, "⏺ Log to CSV"))) throw new Error("no Log to CSV button");
  await waitFor(() => app.eval(`return document.querySelector(".mb-config__log-status")?.textContent === "Logging to soak.csv";`), 5000, "logging");

  await app.eval(`document.querySelector(".btn-start").click(); return 1;`);
  t0 = Date.now();
  const end = t0 + MINUTES * 60000;
  await sample();
  while (Date.now() < end) {
    await sleep(Math.min(end, t0 + samples.length * SAMPLE_MS) - Date.now());
    await sample();
  }

  await app.eval(`document.querySelector(".btn-stop").click(); return 1;`);
  await sleep(3000); // the last readings filed, rows written, messages delivered
  await app.eval(clickText, "■ Stop Logging");
  const logError = await app.eval(`return document.querySelector(".mb-config__log-error")?.textContent ?? "";`);
  if (logError) say(`# logging error: ${logError}`);
  await sleep(1500); // the slaves write their counts once a second
} catch (e) {
  failure = e;
  say(`# stopped early: ${e.message}`);
} finally {
  const reads = served(slaves) - baseline;
  const rows = csvRows();
  await app?.stop();
  subscriber.kill("SIGTERM");
  broker.child.kill("SIGTERM");
  for (const s of slaves) s.child.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });

  const after = samples.filter((s) => s.minutes >= WARMUP_MIN);
  say(`# summary at ${new Date().toISOString()}: ${samples.length} samples, the fits over the ${after.length} from minute ${WARMUP_MIN.toFixed(1)} on`);
  say(`readings served by the slaves: ${reads}`);
  say(`CSV rows:                      ${rows}${rows === reads ? "" : `  (${rows - reads} against the readings)`}`);
  say(`MQTT messages received:        ${messages}${messages === reads ? "" : `  (${messages - reads} against the readings)`}`);
  const last = samples.at(-1);
  if (last) say(`readings per second:           ${(last.reads / (last.minutes * 60)).toFixed(1)} (${TABS * 10} asked for)`);
  printFits(after, say);
  say(`# log: ${logFile}`);
}
if (failure) throw failure;
