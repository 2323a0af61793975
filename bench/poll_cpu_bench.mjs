// CPU of polling in the real program and web view: 8 tabs, each reading 125
// holding registers every 100 ms from one pymodbus slave whose values all
// change on every read. Alternating rounds of three states, each sampled
// for a few seconds: connected but idle, polling, and (the peer) eight mbpoll
// processes doing the same reads. Share of one core, program plus its web
// processes (or the eight mbpoll processes).
// Run: bench/poll_cpu_bench <binary>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { canConnect, freePort, sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { clickText, cpuMs, median, openAndTime, processTree, projectText, spread, storedTab, treeCpuPercent } from "./webview_lib.mjs";

const TABS = 8;
const ROUNDS = 5;
const SAMPLE_MS = 5000;
const here = path.dirname(fileURLToPath(import.meta.url));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-poll-bench-"));
const port = await freePort();
const countFile = path.join(work, "reads");
// The device runs ahead of the machine's other work, so that its own pace
// does not cap the reads of the program or the peer.
const slave = spawn("nice", ["-n", "-10", "/usr/bin/python3", path.join(here, "poll_slave.py"), String(port), countFile], { stdio: "ignore" });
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

let app;
const figures = { idle: [], polling: [], mbpoll: [], pollRate: [], mbpollRate: [], activeRate: [] };
try {
  await waitFor(() => canConnect(port), 15000, "the pymodbus slave");
  app = await startApp();
  await waitFor(() => app.eval("return !!document.querySelector('.tab-bar__add')"), 10000, "page");
  await app.presetDialog("open", file);
  await app.webdriver("POST", "/execute/async", { script: openAndTime, args: [path.basename(file)] });
  for (let i = 0; i < TABS; i++) {
    await app.eval(`document.querySelectorAll('[role="tab"]')[arguments[0]].click(); return 1;`, i);
    await app.eval(clickText, "Connect");
    await waitFor(async () => (await app.eval(badge)) === "ONLINE", 10000, `tab ${i + 1} connected`);
  }
  await sleep(1000);
  for (let r = 0; r < ROUNDS; r++) {
    const states = ["idle", "polling", "mbpoll"];
    for (let k = 0; k < states.length; k++) {
      const state = states[(k + r) % states.length];
      if (state === "idle") {
        figures.idle.push(await treeCpuPercent(app.pid, SAMPLE_MS));
      } else if (state === "polling") {
        await app.eval(`document.querySelector(".btn-start").click(); return 1;`);
        await sleep(1000);
        const s0 = await app.eval(activeStats);
        const t0 = performance.now();
        const { cpu, rate } = await servedRate(SAMPLE_MS, (ms) => treeCpuPercent(app.pid, ms));
        const s1 = await app.eval(activeStats);
        figures.activeRate.push(((s1[1] - s0[1]) * 1000) / (performance.now() - t0));
        await app.eval(`document.querySelector(".btn-stop").click(); return 1;`);
        await sleep(1000);
        figures.polling.push(cpu);
        figures.pollRate.push(rate);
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
console.log(`${TABS} tabs x 125 registers every 100 ms, ${ROUNDS} alternating rounds of ${SAMPLE_MS / 1000} s samples; % of one core`);
console.log(`program + web processes, connected, idle:     ${spread(figures.idle, 1)} %`);
console.log(`program + web processes, polling:             ${spread(figures.polling, 1)} %`);
console.log(`  polling minus idle (per round):             ${spread(net, 1)} %`);
console.log(`  reads served per second (all tabs):         ${spread(figures.pollRate, 1)}`);
console.log(`  readings filed per second (shown tab, RX):  ${spread(figures.activeRate, 2)}`);
console.log(`peer: ${TABS} mbpoll processes:                   ${spread(figures.mbpoll, 1)} %`);
console.log(`  reads served per second:                    ${spread(figures.mbpollRate, 1)}`);
console.log(`ratio polling / mbpoll (medians):             ${(median(figures.polling) / median(figures.mbpoll)).toFixed(1)}`);
