// Bridge figures through the real program and web view:
// - round trip of a small command (page -> back end -> page), 1000 calls;
// - round trip of the simulator's snapshot (get_server_registers, tables
//   full of five-digit values) as the simulator view makes it, parsed;
// - CPU of the program and its web processes while the simulator view
//   refreshes, in samples alternating with an idle baseline (server stopped);
// - start-up, from process start to the stored page's first paint.
// Run: tests/e2e/run --script build-test/zelvorn bench/bridge_bench.mjs
// (or bench/bridge_bench <binary>).
import fs from "node:fs";
import { startApp, freePort, sleep, waitFor } from "../tests/e2e/lib/app.mjs";
import { cpuMs, median, processTree } from "./webview_lib.mjs";

const CALLS = 1000;
const SNAPSHOTS = 40;
const STARTS = 5;
const CPU_ROUNDS = 4;
const CPU_SECONDS = 5;

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const spread = (xs, f = (x) => x.toFixed(2)) => `${f(median(xs))} (${f(Math.min(...xs))}..${f(Math.max(...xs))})`;

// The page's clock is coarsened to about 1 ms, so calls are timed in blocks
// of BLOCK back-to-back calls; the figure is the median block time / BLOCK.
const BLOCK = 10;
async function roundTrips(app, cmd, args, calls = CALLS, block = BLOCK) {
  return app.eval(
    `const [cmd, args, n, block] = arguments;
     return (async () => {
       const perCall = [];
       for (let i = 0; i < n; i += block) {
         const t0 = performance.now();
         for (let j = 0; j < block; j++) await window.__ZELVORN__.invoke(cmd, args);
         perCall.push((performance.now() - t0) / block);
       }
       return perCall;
     })();`,
    cmd, args, calls, block,
  );
}

// CPU seconds of the program and its web processes (its descendants).
function cpuSeconds(pid) {
  const all = processTree(pid).reduce((sum, p) => sum + cpuMs(p), 0);
  return { all: all / 1000, program: cpuMs(pid) / 1000 };
}

async function cpuSample(pid, seconds) {
  const a = cpuSeconds(pid);
  await sleep(seconds * 1000);
  const b = cpuSeconds(pid);
  return { all: (100 * (b.all - a.all)) / seconds, program: (100 * (b.program - a.program)) / seconds };
}

async function click(app, css) {
  await app.eval(`document.querySelector(arguments[0]).click()`, css);
}

async function startupMs() {
  const app = await startApp();
  try {
    // The first contentful paint, waited for: the entry appears only once the
    // page has painted, which may be after its load event.
    const painted = await app.webdriver("POST", "/execute/async", {
      script: `const done = arguments[0];
        const seen = (e) => e && done({ at: performance.timeOrigin + e.startTime });
        const now = performance.getEntriesByName("first-contentful-paint")[0];
        if (now) return seen(now);
        new PerformanceObserver((list) => seen(list.getEntriesByName("first-contentful-paint")[0]))
          .observe({ type: "paint", buffered: true });
        setTimeout(() => done({ failure: "no first-contentful-paint entry within 10 s" }), 10000);`,
      args: [],
    });
    if (painted.failure) throw new Error(painted.failure);
    return painted.at - app.processStartMs;
  } finally {
    await app.stop();
  }
}

const app = await startApp();
let inline, task, snapshot, small, bytes;
const refreshing = [], idle = [];
try {
  await roundTrips(app, "set_unsaved_changes", { dirty: false }); // warm-up
  inline = await roundTrips(app, "set_unsaved_changes", { dirty: false });
  // A call the dispatcher does not know is answered by the framework alone.
  task = await roundTrips(app, "plugin:event|unlisten", { event: "x", eventId: 0 });

  // The simulator view, running, with tables full of five-digit values.
  await app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === "Server").click()`);
  const port = await freePort();
  await app.eval(
    `const input = document.querySelector(".server-port-input");
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(arguments[0]));
     input.dispatchEvent(new Event("input", { bubbles: true }));
     input.dispatchEvent(new Event("change", { bubbles: true }));
     input.blur();`,
    port,
  );
  const filled = await app.invoke("randomize_server_registers", {
    regTypes: ["coils", "discrete_inputs", "holding_registers", "input_registers"],
    startAddr: 0, count: 65536, minVal: 10000, maxVal: 65535,
  });
  if (!filled.ok) throw new Error(`randomize_server_registers: ${filled.error}`);
  // One snapshot call as the view makes it: the answer parsed into objects.
  const probe = await app.eval(`return window.__ZELVORN__.invoke("get_server_registers").then((s) => JSON.stringify(s).length)`);
  bytes = probe;
  await roundTrips(app, "get_server_registers", {}, 5, 1); // warm-up
  snapshot = await roundTrips(app, "get_server_registers", {}, SNAPSHOTS, 1);
  small = await roundTrips(app, "is_server_running", {}, 200, BLOCK);

  const running = (on) =>
    waitFor(() => app.eval(`return !!document.querySelector(arguments[0])`, on ? ".server-status--running" : ".server-status--stopped"),
      5000, on ? "Running" : "Stopped");
  for (let r = 0; r < CPU_ROUNDS; r++) {
    await click(app, ".btn-server-start");
    await running(true);
    await sleep(600);
    refreshing.push(await cpuSample(app.pid, CPU_SECONDS));
    await click(app, ".btn-server-stop");
    await running(false);
    await sleep(600);
    idle.push(await cpuSample(app.pid, CPU_SECONDS));
  }
} finally {
  await app.stop();
}
const starts = [];
for (let i = 0; i < STARTS; i++) starts.push(await startupMs());

const ms = (x) => x.toFixed(3);
console.log(`bridge round trip, set_unsaved_changes (inline command), ${CALLS} calls: median ${ms(median(inline))} ms per call (blocks of ${BLOCK}), p95 of blocks ${ms(pct(inline, 0.95))} ms`);
console.log(`bridge round trip, framework operation (no dispatcher), ${CALLS} calls: median ${ms(median(task))} ms per call (blocks of ${BLOCK}), p95 of blocks ${ms(pct(task, 0.95))} ms`);
console.log(`ratio inline command / framework operation: ${(median(inline) / median(task)).toFixed(2)}`);
console.log(`snapshot round trip, get_server_registers (${(bytes / 1e6).toFixed(2)} MB of JSON, parsed), ${SNAPSHOTS} calls: median (min..max) ${spread(snapshot)} ms; a small command (is_server_running) ${ms(median(small))} ms; ratio ${(median(snapshot) / median(small)).toFixed(1)}`);
const diff = refreshing.map((s, i) => s.all - idle[i].all);
console.log(`CPU, % of one core, program + web processes, ${CPU_ROUNDS} alternating samples of ${CPU_SECONDS} s: simulator view refreshing ${spread(refreshing.map((s) => s.all), (x) => x.toFixed(1))}, server stopped ${spread(idle.map((s) => s.all), (x) => x.toFixed(1))}, refreshing minus stopped ${spread(diff, (x) => x.toFixed(1))}; the program alone ${spread(refreshing.map((s) => s.program), (x) => x.toFixed(1))} against ${spread(idle.map((s) => s.program), (x) => x.toFixed(1))}`);
console.log(`start-up to the stored page's first contentful paint, ${STARTS} starts: median ${median(starts).toFixed(0)} ms (min ${Math.min(...starts).toFixed(0)}, max ${Math.max(...starts).toFixed(0)})`);
