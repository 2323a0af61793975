// Bridge figures through the real program and web view:
// - round trip of a small command (page -> back end -> page), 1000 calls;
// - start-up, from process start to the stored page rendered.
// Run: tests/e2e/run --script build-test/zelvorn bench/bridge_bench.mjs
// (or bench/bridge_bench <binary>).
import { startApp } from "../tests/e2e/lib/app.mjs";

const CALLS = 1000;
const STARTS = 5;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// The page's clock is coarsened to about 1 ms, so calls are timed in blocks
// of BLOCK back-to-back calls; the figure is the median block time / BLOCK.
const BLOCK = 10;
async function roundTrips(app, cmd, args) {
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
    cmd, args, CALLS, BLOCK,
  );
}

async function startupMs() {
  const app = await startApp();
  try {
    // Rendered: the first contentful paint of the stored page (else its load end).
    const rendered = await app.eval(`const paint = performance.getEntriesByName("first-contentful-paint")[0];
      const nav = performance.getEntriesByType("navigation")[0];
      return performance.timeOrigin + (paint ? paint.startTime : nav.loadEventEnd);`);
    return rendered - app.processStartMs;
  } finally {
    await app.stop();
  }
}

const app = await startApp();
let inline, task;
try {
  await roundTrips(app, "set_unsaved_changes", { dirty: false }); // warm-up
  inline = await roundTrips(app, "set_unsaved_changes", { dirty: false });
  // A call the dispatcher does not know is answered by the framework alone.
  task = await roundTrips(app, "plugin:event|unlisten", { event: "x", eventId: 0 });
} finally {
  await app.stop();
}
const starts = [];
for (let i = 0; i < STARTS; i++) starts.push(await startupMs());

const ms = (x) => x.toFixed(3);
console.log(`bridge round trip, set_unsaved_changes (inline command), ${CALLS} calls: median ${ms(median(inline))} ms per call (blocks of ${BLOCK}), p95 of blocks ${ms(pct(inline, 0.95))} ms`);
console.log(`bridge round trip, framework operation (no dispatcher), ${CALLS} calls: median ${ms(median(task))} ms per call (blocks of ${BLOCK}), p95 of blocks ${ms(pct(task, 0.95))} ms`);
console.log(`ratio inline command / framework operation: ${(median(inline) / median(task)).toFixed(2)}`);
console.log(`start-up to stored page rendered, ${STARTS} starts: median ${median(starts).toFixed(0)} ms (min ${Math.min(...starts).toFixed(0)}, max ${Math.max(...starts).toFixed(0)})`);
