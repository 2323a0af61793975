// CPU of polling in the real program and web view: tabs reading 125 static
// holding registers every 100 ms from one pymodbus slave. Alternating rounds
// of six states, each sampled for a few seconds: connected but idle, eight
// tabs polling, only the shown tab polling, and three peers: a plain 125-row
// table page in its own WebKitGTK view of the same size and policy, changing
// 3 cells 10 times a second; the same page making as many bridge round trips
// a second as the eight tabs last made (each answered with a 125-value
// result), the floor for this work, since every reading crosses the bridge
// once; and eight mbpoll
// processes doing the reads. The web-view peers are sampled settled, some
// seconds after their load, as the long-running program is.
// Share of one core, program plus its web processes (or the peer's
// processes). The seven hidden tabs' share over their reads gives the CPU of
// one hidden reading. ZELVORN_BENCH_THREADS=1 also prints where the time
// goes, by process and thread.
// Run: bench/poll_cpu_bench <binary>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { canConnect, freePort, sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { clickText, commOf, cpuMs, median, openAndTime, processTree, projectText, spread, storedTab, treeCpuPercent } from "./webview_lib.mjs";

const TABS = 8;
const ROUNDS = Number(process.env.ZELVORN_BENCH_ROUNDS ?? 5);
const SAMPLE_MS = 5000;
// A fresh page costs more in its first seconds (layout, code warming up).
const SETTLE_MS = Number(process.env.ZELVORN_BENCH_SETTLE_MS ?? 10000);
const byThread = process.env.ZELVORN_BENCH_THREADS === "1";
const here = path.dirname(fileURLToPath(import.meta.url));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-poll-bench-"));
const port = await freePort();
const countFile = path.join(work, "reads");
// The device runs ahead of the machine's other work, so that its own pace
// does not cap the reads of the program or the peer.
const slave = spawn("nice", ["-n", "-10", "/usr/bin/python3", path.join(here, "poll_slave.py"), String(port), countFile, "static"], {
  stdio: "ignore",
});
const file = path.join(work, "eight.json");
fs.writeFileSync(file, projectText(Array.from({ length: TABS }, (_, i) => storedTab(`Line ${i + 1}`, port))));

const served = () => (fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, "utf8")) : 0);
const activeStats = `return [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));`;
const badge = `return document.querySelector(".status-badge").textContent;`;

async function servedRate(ms, measure) {
  const n0 = served();
  const t0 = performance.now();
  const cpu = await measure(ms);
  await sleep(1100); // the slave writes its count once a second
  return { cpu, rate: ((served() - n0) * 1000) / (performance.now() - t0) };
}

async function mbpollCpu(ms) {
  const procs = Array.from({ length: TABS }, () =>
    spawn("mbpoll", ["-m", "tcp", "-a", "1", "-t", "4", "-r", "1", "-c", "125", "-l", "100", "-p", String(port), "127.0.0.1"], {
      stdio: "ignore",
    }),
  );
  try {
    await sleep(1000);
    const before = procs.reduce((s, p) => s + cpuMs(p.pid), 0);
    const t0 = performance.now();
    await sleep(ms);
    const after = procs.reduce((s, p) => s + cpuMs(p.pid), 0);
    return ((after - before) / (performance.now() - t0)) * 100;
  } finally {
    for (const p of procs) p.kill("SIGTERM");
    await sleep(300);
  }
}

// The peer's window is shown only while it is measured: over the program's
// window it would hide that page, which changes what the program draws.
// With `trips` the page also makes that many bridge round trips a second;
// the answer gives the rate it reached over the sample too.
async function peerCpu(ms, trips = 0) {
  const peer = spawn("/usr/bin/python3", [path.join(here, "webview_peer.py"), "3", String(trips)], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  try {
    let loaded = false;
    let answered = 0;
    peer.stdout.on("data", (d) => {
      const text = String(d);
      loaded ||= text.includes("loaded");
      for (const m of text.matchAll(/trips (\d+)/g)) answered = Number(m[1]);
    });
    await waitFor(() => loaded, 30000, "the peer page");
    await sleep(SETTLE_MS);
    const answered0 = answered;
    const t0 = performance.now();
    const cpu = await treeCpuPercent(peer.pid, ms);
    await sleep(1100); // the peer prints its count once a second
    return { cpu, trips: ((answered - answered0) * 1000) / (performance.now() - t0) };
  } finally {
    peer.kill("SIGTERM");
    await new Promise((r) => (peer.exitCode !== null ? r() : peer.once("exit", r)));
  }
}

/** CPU ms of every thread of the tree, keyed "process/thread" (names, not ids). */
function threadTimes(pid) {
  const out = new Map();
  for (const p of processTree(pid)) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      let name = "";
      try {
        name = fs.readFileSync(`/proc/${p}/task/${tid}/comm`, "utf8").trim();
      } catch {
        continue;
      }
      const key = `${commOf(p)}/${name}`;
      out.set(key, (out.get(key) ?? 0) + cpuMs(p, tid));
    }
  }
  return out;
}

async function threadShares(pid, ms) {
  const before = threadTimes(pid);
  const t0 = performance.now();
  await sleep(ms);
  const after = threadTimes(pid);
  const elapsed = performance.now() - t0;
  const shares = new Map();
  for (const [k, v] of after) shares.set(k, ((v - (before.get(k) ?? 0)) / elapsed) * 100);
  return shares;
}

let app;
const selectTab = (i) => app.eval(`document.querySelectorAll('[role="tab"]')[arguments[0]].click(); return 1;`, i);
// Tab i connected or not, then the first tab shown again.
async function setConnected(i, on) {
  await selectTab(i);
  await app.eval(clickText, on ? "Connect" : "Disconnect");
  await waitFor(async () => ((await app.eval(badge)) === "ONLINE") === on, 10000, `tab ${i + 1} ${on ? "connected" : "disconnected"}`);
}
async function setHiddenConnected(on) {
  for (let i = 1; i < TABS; i++) await setConnected(i, on);
  await selectTab(0);
}

const figures = {
  idle: [], polling: [], one: [], peer: [], floor: [], floorTrips: [], mbpoll: [],
  pollRate: [], oneRate: [], mbpollRate: [], activeRate: [],
};
const threads = { polling: [], one: [] };
async function pollState(key, rateKey) {
  await app.eval(`document.querySelector(".btn-start").click(); return 1;`);
  await sleep(1000);
  const s0 = await app.eval(activeStats);
  const t0 = performance.now();
  const measure = (ms) =>
    byThread
      ? threadShares(app.pid, ms).then((m) => {
          threads[key].push(m);
          return [...m.values()].reduce((a, b) => a + b, 0);
        })
      : treeCpuPercent(app.pid, ms);
  const { cpu, rate } = await servedRate(SAMPLE_MS, measure);
  const s1 = await app.eval(activeStats);
  if (key === "polling") figures.activeRate.push(((s1[1] - s0[1]) * 1000) / (performance.now() - t0));
  await app.eval(`document.querySelector(".btn-stop").click(); return 1;`);
  await sleep(1000);
  figures[key].push(cpu);
  figures[rateKey].push(rate);
}

try {
  await waitFor(() => canConnect(port), 15000, "the pymodbus slave");
  app = await startApp();
  await waitFor(() => app.eval("return !!document.querySelector('.tab-bar__add')"), 10000, "page");
  await app.presetDialog("open", file);
  await app.webdriver("POST", "/execute/async", { script: openAndTime, args: [path.basename(file)] });
  for (let i = 0; i < TABS; i++) await setConnected(i, true);
  await selectTab(0);
  let hiddenOn = true;
  await sleep(1000);
  for (let r = 0; r < ROUNDS; r++) {
    const states = ["idle", "polling", "peer", "one", "floor", "mbpoll"];
    for (let k = 0; k < states.length; k++) {
      const state = states[(k + r) % states.length];
      if (state === "idle") {
        figures.idle.push(await treeCpuPercent(app.pid, SAMPLE_MS));
      } else if (state === "polling" || state === "one") {
        const want = state === "polling";
        if (hiddenOn !== want) {
          await setHiddenConnected(want);
          hiddenOn = want;
          await sleep(500);
        }
        await pollState(state, want ? "pollRate" : "oneRate");
      } else if (state === "peer") {
        figures.peer.push((await peerCpu(SAMPLE_MS)).cpu);
      } else if (state === "floor") {
        // The tabs' latest rate; before any, what eight tabs at 100 ms ask for.
        const { cpu, trips } = await peerCpu(SAMPLE_MS, figures.pollRate.at(-1) ?? TABS * 10);
        figures.floor.push(cpu);
        figures.floorTrips.push(trips);
      } else {
        const { cpu, rate } = await servedRate(SAMPLE_MS, mbpollCpu);
        figures.mbpoll.push(cpu);
        figures.mbpollRate.push(rate);
      }
    }
  }
} finally {
  await app?.stop();
  slave.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}

const net = figures.polling.map((p, i) => p - figures.idle[i]);
// % of a core is ms of CPU per 10 ms; the hidden reads are the 8-tab state's over the 1-tab state's.
const perHidden = figures.polling.map(
  (p, i) => ((p - figures.one[i]) * 10) / (figures.pollRate[i] - figures.oneRate[i]),
);
const toPeer = figures.polling.map((p, i) => p / figures.peer[i]);
const toFloor = figures.polling.map((p, i) => p / figures.floor[i]);
console.log(`${TABS} tabs x 125 static registers every 100 ms, ${ROUNDS} alternating rounds of ${SAMPLE_MS / 1000} s samples; % of one core`);
console.log(`web-view peers sampled ${SETTLE_MS / 1000} s after their page loaded`);
console.log(`load average at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`program + web processes, connected, idle:     ${spread(figures.idle, 1)} %`);
console.log(`program + web processes, ${TABS} tabs polling:      ${spread(figures.polling, 1)} %`);
console.log(`  polling minus idle (per round):             ${spread(net, 1)} %`);
console.log(`  reads served per second (all tabs):         ${spread(figures.pollRate, 1)}`);
console.log(`  readings filed per second (shown tab, RX):  ${spread(figures.activeRate, 2)}`);
console.log(`program + web processes, shown tab polling:   ${spread(figures.one, 1)} %`);
console.log(`  reads served per second:                    ${spread(figures.oneRate, 1)}`);
console.log(`CPU of one hidden tab's reading (ms):         ${spread(perHidden, 2)}`);
console.log(`peer: plain table page, 3 cells at 10/s:      ${spread(figures.peer, 1)} %`);
console.log(`ratio ${TABS} tabs / table page (per round):       ${spread(toPeer, 2)}`);
console.log(`peer: table page + the tabs' bridge trips:   ${spread(figures.floor, 1)} %`);
console.log(`  bridge round trips per second:              ${spread(figures.floorTrips, 1)}`);
console.log(`ratio ${TABS} tabs / page with bridge (per round): ${spread(toFloor, 2)}`);
console.log(`peer: ${TABS} mbpoll processes:                   ${spread(figures.mbpoll, 1)} %`);
console.log(`  reads served per second:                    ${spread(figures.mbpollRate, 1)}`);
console.log(`ratio polling / mbpoll (medians):             ${(median(figures.polling) / median(figures.mbpoll)).toFixed(1)}`);
if (byThread) {
  // Per thread, 8 tabs minus the shown tab alone, over the hidden reads: ms per hidden reading.
  const hiddenRate = median(figures.pollRate) - median(figures.oneRate);
  const keys = new Set([...threads.polling, ...threads.one].flatMap((m) => [...m.keys()]));
  const rows = [...keys].map((k) => {
    const eight = median(threads.polling.map((m) => m.get(k) ?? 0));
    const one = median(threads.one.map((m) => m.get(k) ?? 0));
    return { k, eight, one, per: ((eight - one) * 10) / hiddenRate };
  });
  rows.sort((a, b) => b.eight - a.eight);
  console.log("by thread (process/thread): 8 tabs %, shown tab %, ms per hidden reading");
  for (const { k, eight, one, per } of rows.filter((r) => r.eight >= 0.3 || r.one >= 0.3))
    console.log(`  ${k.padEnd(40)} ${eight.toFixed(1).padStart(6)} ${one.toFixed(1).padStart(6)} ${per.toFixed(3).padStart(7)}`);
}
