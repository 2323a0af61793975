// A broker that comes and goes, against the real program: 8 tabs x 125
// holding registers every 100 ms (counting slaves, so every reading differs),
// CSV logging on (its rows are the readings the broker must get) and MQTT at
// QoS 1 to a mosquitto with persistence on. A subscriber with a lasting
// session (QoS 1, clean session off) counts what arrives. The broker is
// stopped with SIGTERM and started again after each outage of the list
// (ZELVORN_FLAP_OUTAGES, seconds, default up to 10 s each), up for
// ZELVORN_FLAP_UP seconds between them. With ZELVORN_FLAP_LONG_MIN set, one
// outage of that many minutes instead: the readings beyond the page's bound
// are dropped, and the count the page shows must equal the readings missing.
// Prints the readings, those missing, duplicates (beside the DUP-flagged
// resends the broker logged), the page's count, and the memory of the back
// end and the web process before, at the end of the outages and after.
// Run: bench/mqtt_flapping [binary]
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { canConnect, sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { processTree } from "../tests/e2e/lib/procs.mjs";
import { openAndConnect, served, soakProject, startSlaves } from "./soak_lib.mjs";
import { clickText } from "./webview_lib.mjs";

const TABS = 8;
const OUTAGES = (process.env.ZELVORN_FLAP_OUTAGES ?? "2,10,1,7,4,9,3,10,5,8,6,10").split(",").map(Number);
const UP_S = Number(process.env.ZELVORN_FLAP_UP ?? 6);
const LONG_MIN = Number(process.env.ZELVORN_FLAP_LONG_MIN ?? 0);
const TOPIC = "zelvorn/flap";
const CLIENT = "zelvorn-flap";
const SUB = "flap-sub";
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-flap-"));
// The broker may drop to a user of its own: it must write its database here.
fs.chmodSync(work, 0o777);
const say = (line) => console.log(line);

const slaves = await startSlaves(TABS, work);
const port = await (await import("../tests/e2e/lib/app.mjs")).freePort();
const conf = path.join(work, "mosquitto.conf");
fs.writeFileSync(
  conf,
  [`listener ${port} 127.0.0.1`, "allow_anonymous true", "persistence true", `persistence_location ${work}/`,
    // The subscriber's session must hold what comes while it reconnects.
    "max_queued_messages 0", "max_queued_bytes 0", "log_dest stderr", "log_type all"].join("\n") + "\n",
  { mode: 0o644 },
);
const brokerLog = path.join(work, "broker.log");
let broker = null;
async function startBroker() {
  broker = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "ignore", fs.openSync(brokerLog, "a")] });
  await waitFor(() => canConnect(port), 10000, "mosquitto");
}
async function stopBroker() {
  const b = broker;
  broker = null;
  if (!b || b.exitCode !== null) return;
  await new Promise((resolve) => {
    b.once("exit", resolve);
    b.kill("SIGTERM");
  });
}

// Messages by the hash of their payload, and their timestamps.
const seen = new Map();
let total = 0;
// The readings' times in the order they first arrived.
const firstArrivals = [];
let partial = "";
let subscriber;
function subscribe() {
  subscriber = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(port), "-i", SUB, "-c", "-q", "1", "-t", TOPIC, "-F", "%p"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  subscriber.stdout.on("data", (d) => {
    const lines = (partial + d).split("\n");
    partial = lines.pop();
    for (const l of lines) {
      if (l === "") continue;
      total++;
      const h = crypto.createHash("sha1").update(l).digest("hex");
      const e = seen.get(h);
      if (e) e.n++;
      else {
        const t = JSON.parse(l).timestamp;
        firstArrivals.push(t);
        seen.set(h, { n: 1, t, bytes: Buffer.byteLength(l) });
      }
    }
  });
}

function memory(root) {
  const rss = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? NaN) / 1024;
  const tree = processTree(root);
  const web = tree.filter((p) => p.comm.startsWith("WebKitWebProces"));
  return `back end ${rss(root).toFixed(0)} MB, web process ${web.length === 1 ? rss(web[0].pid).toFixed(0) : "?"} MB`;
}

let app;
const unpublishedLine = () => app.eval(`return document.querySelector(".mqtt-panel__hint--unpublished")?.textContent ?? "";`);
const csvFile = path.join(work, "flap.csv");
let failure;
try {
  say(`# mqtt flapping: ${TABS} tabs x 125 holding registers every 100 ms, QoS 1, broker with persistence stopped by SIGTERM`);
  say(`# ${LONG_MIN ? `one outage of ${LONG_MIN} min` : `outages ${OUTAGES.join(", ")} s, up ${UP_S} s between`}; binary ${process.env.ZELVORN_BINARY}; load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  await startBroker();
  subscribe();
  await waitFor(() => fs.readFileSync(brokerLog, "utf8").includes(`Received SUBSCRIBE from ${SUB}`), 10000, "the subscription");

  const file = path.join(work, "flap.json");
  fs.writeFileSync(file, soakProject(slaves, port, TOPIC, CLIENT));
  app = await startApp();
  await openAndConnect(app, file, TABS, slaves);
  await app.eval(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
  await waitFor(() => app.eval(`const b = document.querySelector(".mqtt-panel .btn-mqtt"); if (b) b.click(); return !!b;`), 5000, "the MQTT button");
  await waitFor(() => app.eval(`return document.querySelector(".mqtt-panel__title .status-badge").textContent === "CONNECTED";`), 10000, "MQTT to connect");
  await app.presetDialog("save", csvFile);
  if (!(await app.eval(clickText, "⏺ Log to CSV"))) throw new Error("no Log to CSV button");
  await waitFor(() => app.eval(`return document.querySelector(".mb-config__log-status")?.textContent === "Logging to flap.csv";`), 5000, "logging");
  await app.eval(`document.querySelector(".btn-start").click(); return 1;`);
  await sleep(UP_S * 1000);
  say(`memory before the outages: ${memory(app.pid)}`);

  const outages = LONG_MIN ? [LONG_MIN * 60] : OUTAGES;
  let atBound = "";
  let lastOutage;
  for (const [i, s] of outages.entries()) {
    const from = new Date().toISOString();
    await stopBroker();
    await sleep(s * 1000);
    lastOutage = { from, to: new Date().toISOString() };
    if (i === outages.length - 1) atBound = memory(app.pid);
    await startBroker();
    say(`outage ${i + 1}/${outages.length}: ${s} s; ${total} messages so far; the page: "${await unpublishedLine()}"`);
    await sleep(UP_S * 1000);
  }
  say(`memory at the end of the last outage: ${atBound}`);
  await app.eval(`document.querySelector(".btn-stop").click(); return 1;`);
  await sleep(2000);
  await app.eval(clickText, "■ Stop Logging");
  // Until nothing more comes.
  let last = -1;
  await waitFor(async () => {
    await sleep(3000);
    const still = total === last;
    last = total;
    return still;
  }, 300000, "the subscriber to have everything");
  say(`memory after the backlog went out: ${memory(app.pid)}`);
  const logError = await app.eval(`return document.querySelector(".mb-config__log-error")?.textContent ?? "";`);
  if (logError) say(`# logging error: ${logError}`);
  const page = await unpublishedLine();

  const rows = fs.readFileSync(csvFile, "utf8").split("\n").slice(1).filter((l) => l !== "").map((l) => l.slice(0, l.indexOf(",")));
  const wanted = new Map();
  for (const t of rows) wanted.set(t, (wanted.get(t) ?? 0) + 1);
  const got = new Map();
  let dups = 0;
  for (const e of seen.values()) {
    got.set(e.t, (got.get(e.t) ?? 0) + 1);
    dups += e.n - 1;
  }
  let missing = 0;
  let strangers = 0;
  for (const [t, n] of wanted) missing += Math.max(0, n - (got.get(t) ?? 0));
  for (const [t, n] of got) strangers += Math.max(0, n - (wanted.get(t) ?? 0));
  const log = fs.readFileSync(brokerLog, "utf8");
  const count = (re) => (log.match(re) ?? []).length;
  const dupIn = count(new RegExp(`Received PUBLISH from ${CLIENT} \\(d1,`, "g"));
  const dupOut = count(new RegExp(`Sending PUBLISH to ${SUB} \\(d1,`, "g"));
  const bytes = [...seen.values()].map((e) => e.bytes);
  say(`readings (CSV rows):             ${rows.length} (the slaves served ${served(slaves)})`);
  say(`messages at the subscriber:      ${total}, ${seen.size} different`);
  say(`readings missing:                ${missing}${strangers ? ` (and ${strangers} messages of no reading)` : ""}`);
  // Rows are written in the order the page published, which is not always
  // the order of the reads' times (tabs read side by side).
  // Rows of one time (tabs read in the same millisecond) are taken in turn.
  const rowsAt = new Map();
  rows.forEach((t, i) => rowsAt.set(t, [...(rowsAt.get(t) ?? []), i]));
  let behind = 0;
  let lastRow = -1;
  for (const t of firstArrivals) {
    const row = rowsAt.get(t)?.shift() ?? -1;
    if (row < lastRow) behind++;
    lastRow = Math.max(lastRow, row);
  }
  say(`order of first arrivals:         ${behind === 0 ? "the order of the CSV rows" : `${behind} arrived after a later row's message`}`);
  say(`duplicates:                      ${dups} (DUP-flagged resends the broker logged: ${dupIn} from the program, ${dupOut} to the subscriber)`);
  say(`payload size:                    ${Math.min(...bytes)}–${Math.max(...bytes)} bytes`);
  const during = [...seen.values()].filter((e) => e.t >= lastOutage.from && e.t < lastOutage.to);
  say(`kept through the last outage:    ${during.length} readings, ${during.reduce((n, e) => n + e.bytes, 0)} bytes of payload`);
  say(`the page:                        "${page}"`);
  const shown = Number(/^(\d+) readings not published/.exec(page)?.[1] ?? 0);
  say(`page count ${shown === missing ? "equals" : "DIFFERS FROM"} the readings missing`);
} catch (e) {
  failure = e;
  say(`# stopped early: ${e.stack}`);
} finally {
  await app?.stop();
  subscriber?.kill("SIGTERM");
  await stopBroker();
  for (const s of slaves) s.child.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}
if (failure) throw failure;
