// What the page's JavaScript heap holds over a long poll: the soak's work
// (tabs x 125 holding registers every 100 ms from counting slaves, CSV
// logging, MQTT at QoS 1) in a program whose page is reached through the web
// inspector's protocol (WEBKIT_INSPECTOR_HTTP_SERVER) instead of WebDriver,
// which would claim the same inspector. Every few minutes it collects the
// garbage, takes a heap snapshot and writes the live objects by class (count
// and bytes) and the web process's memory to the log; at the end it prints
// the classes that grew most between the first snapshot after warm-up and
// the last.
// Run: bench/page_heap [minutes] [log file] [binary]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { freePort, sleep, waitFor } from "../tests/e2e/lib/app.mjs";
import { inspector } from "../tests/e2e/lib/inspector.mjs";
import { webProcessesOf } from "../tests/e2e/lib/procs.mjs";
import { served, soakProject, startBroker, startSlaves } from "./soak_lib.mjs";
import { clickText, openAndTime } from "./webview_lib.mjs";

const TABS = Number(process.env.ZELVORN_HEAP_TABS ?? 4);
const MINUTES = Number(process.env.ZELVORN_HEAP_MINUTES ?? 30);
const EVERY_MIN = Number(process.env.ZELVORN_HEAP_EVERY_MIN ?? 5);
const WARMUP_MIN = Math.min(5, MINUTES / 6);
const logFile = path.resolve(process.env.ZELVORN_HEAP_LOG ?? "page-heap.log");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-heap-"));
fs.chmodSync(work, 0o755);
const say = (line) => {
  console.log(line);
  fs.appendFileSync(logFile, line + "\n");
};

/** Live objects by class in a snapshot: Map(class → {count, bytes}), and the totals. */
function byClass(snapshotText) {
  const snap = JSON.parse(snapshotText);
  const classes = new Map();
  let count = 0;
  let bytes = 0;
  // Four fields a node: id, size, class name index, flags.
  for (let i = 0; i < snap.nodes.length; i += 4) {
    const name = snap.nodeClassNames[snap.nodes[i + 2]];
    const size = snap.nodes[i + 1];
    const c = classes.get(name) ?? { count: 0, bytes: 0 };
    c.count++;
    c.bytes += size;
    classes.set(name, c);
    count++;
    bytes += size;
  }
  return { classes, count, bytes };
}

function webMemory(pid) {
  const [web] = webProcessesOf(pid);
  if (!web) return {};
  const status = fs.readFileSync(`/proc/${web}/status`, "utf8");
  const rollup = fs.readFileSync(`/proc/${web}/smaps_rollup`, "utf8");
  return { rss: Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]) / 1024, pss: Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]) / 1024 };
}

// Each reading the page files differs: the slaves' registers count their reads.
const slaves = await startSlaves(TABS, work);
const broker = await startBroker(work);

const inspectorPort = await freePort();
const app = spawn(process.env.ZELVORN_BINARY, [], {
  env: { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` },
  stdio: "ignore",
});
let page;
const snapshots = [];
try {
  page = await inspector(inspectorPort);
  await waitFor(() => page.run(`return !!document.querySelector(".tab-bar__add");`), 30000, "the page");

  const file = path.join(work, "heap.json");
  fs.writeFileSync(file, soakProject(slaves, broker.port, "zelvorn/heap", "zelvorn-heap"));
  const preset = (kind, answer) => page.run(`return window.__ZELVORN__.invoke("plugin:automation|preset_dialog", arguments[0]).then(() => 1);`, { kind, answer });
  const click = (label) => page.run(clickText, label);
  await preset("open", file);
  await page.run(`const name = arguments[0]; return new Promise((resolve) => (function () { ${openAndTime} })(name, resolve));`, path.basename(file));
  const badge = `return document.querySelector(".conn-panel .status-badge").textContent;`;
  for (let i = 0; i < TABS; i++) {
    await page.run(`document.querySelectorAll('[role="tab"]')[arguments[0]].click(); return 1;`, i);
    await click("Connect");
    await waitFor(async () => (await page.run(badge)) === "ONLINE", 10000, `tab ${i + 1} to connect`);
  }
  await page.run(`document.querySelectorAll('[role="tab"]')[0].click(); document.querySelector(".btn-read-once").click(); return 1;`);
  await page.run(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
  await waitFor(() => page.run(`const b = document.querySelector(".mqtt-panel .btn-mqtt"); if (b) b.click(); return !!b;`), 5000, "the MQTT button");
  await waitFor(() => page.run(`return document.querySelector(".mqtt-panel__title .status-badge").textContent === "CONNECTED";`), 10000, "MQTT");
  await preset("save", path.join(work, "heap.csv"));
  await waitFor(() => click("⏺ Log to CSV"), 10000, "Log to CSV");
  await waitFor(() => page.run(`return document.querySelector(".mb-config__log-status")?.textContent === "Logging to heap.csv";`), 5000, "logging");
  await page.run(`document.querySelector(".btn-start").click(); return 1;`);
  say(`# page heap: ${TABS} tabs x 125 holding registers every 100 ms, CSV log, MQTT QoS 1; ${MINUTES} min, a snapshot every ${EVERY_MIN} min; started ${new Date().toISOString()}`);

  await page.send("Heap.enable");
  await page.send("Memory.enable");
  // The page's own account of its memory (MB): the JavaScript heap with its
  // garbage, and what the page's other parts hold.
  const categories = async () => {
    const update = page.event("Memory.trackingUpdate");
    await page.send("Memory.startTracking");
    const { event } = await update;
    await page.send("Memory.stopTracking");
    return Object.fromEntries(event.categories.map((c) => [c.type, Number((c.size / 2 ** 20).toFixed(2))]));
  };
  const t0 = Date.now();
  for (let k = 0; ; k++) {
    const due = t0 + k * 60000;
    if (due > t0 + MINUTES * 60000) break;
    await sleep(due - Date.now());
    const minutes = (Date.now() - t0) / 60000;
    const s = { minutes, reads: served(slaves), ...webMemory(app.pid), memory: await categories() };
    if (k % EVERY_MIN === 0) {
      await page.send("Heap.gc");
      await sleep(1000);
      Object.assign(s, { afterGc: { ...webMemory(app.pid), memory: await categories() } });
      const { snapshotData } = await page.send("Heap.snapshot");
      Object.assign(s, byClass(snapshotData), { dom: await page.run(`return document.getElementsByTagName("*").length;`) });
      snapshots.push(s);
    }
    const { classes, ...plain } = s;
    if (classes) plain.top = Object.fromEntries([...classes].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 25));
    fs.appendFileSync(logFile, JSON.stringify(plain) + "\n");
    const mem = (m) => `${m.rss?.toFixed(0)}/${m.pss?.toFixed(0)} MB (js ${m.memory.javascript}, other ${m.memory.other})`;
    console.log(
      `${minutes.toFixed(1).padStart(6)} min  ${s.reads} readings  web ${mem(s)}` +
        (classes ? `  after gc ${mem(s.afterGc)}  live heap ${(s.bytes / 2 ** 20).toFixed(2)} MB in ${s.count} objects  dom ${s.dom}` : ""),
    );
  }
} finally {
  page?.close();
  app.kill("SIGTERM");
  broker.child.kill("SIGTERM");
  for (const s of slaves) s.child.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}

const after = snapshots.filter((s) => s.minutes >= WARMUP_MIN);
if (after.length >= 2) {
  const [a, b] = [after[0], after.at(-1)];
  const hours = (b.minutes - a.minutes) / 60;
  say(`# from minute ${a.minutes.toFixed(1)} to ${b.minutes.toFixed(1)} (${b.reads - a.reads} readings): heap ${(a.bytes / 2 ** 20).toFixed(2)} → ${(b.bytes / 2 ** 20).toFixed(2)} MB, objects ${a.count} → ${b.count}, web RSS after gc ${a.afterGc.rss?.toFixed(0)} → ${b.afterGc.rss?.toFixed(0)} MB`);
  const names = new Set([...a.classes.keys(), ...b.classes.keys()]);
  const grew = [...names]
    .map((n) => {
      const x = a.classes.get(n) ?? { count: 0, bytes: 0 };
      const y = b.classes.get(n) ?? { count: 0, bytes: 0 };
      return { n, dc: y.count - x.count, db: y.bytes - x.bytes, count: y.count };
    })
    .sort((p, q) => q.db - p.db)
    .slice(0, 15);
  say("class                              objects now   change   bytes change (per hour)");
  for (const g of grew) say(`${g.n.slice(0, 34).padEnd(34)} ${String(g.count).padStart(11)} ${String(g.dc).padStart(8)} ${String(Math.round(g.db / hours)).padStart(14)}`);
}
