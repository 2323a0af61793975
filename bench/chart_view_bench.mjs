// The chart view of a long coil table against its table view, in the real
// program and web view, side by side in one run: 2,000 coils polled every
// 200 ms from a pymodbus slave that changes them on every read, so every
// card's history moves. Times the switch from one view to the other (the
// click until the new view is laid out, and until the frame after it), and
// the CPU of program and web processes in each view while polling,
// alternating rounds of a few seconds.
// Run: bench/chart_view_bench <binary>
import { spawn } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { canConnect, freePort, sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { connectTable } from "../tests/e2e/lib/longTable.mjs";
import { median, spread, treeCpuPercent } from "./webview_lib.mjs";

const ROUNDS = Number(process.env.CHART_BENCH_ROUNDS ?? 5);
const SAMPLE_MS = 5000;
const here = path.dirname(fileURLToPath(import.meta.url));
const port = await freePort();
const slave = spawn("/usr/bin/python3", [path.join(here, "changing_coils.py"), String(port)], { stdio: "ignore" });

// Page script: clicks a view's button; answers the ms until the new view is
// laid out and until the task after the next frame's rendering.
const switchTo = `const [label, done] = arguments;
  const b = [...document.querySelectorAll(".display-mode-tabs .mode-tab")].find((e) => e.textContent === label);
  const t0 = performance.now();
  b.click();
  void document.body.offsetHeight;
  const laidOut = performance.now() - t0;
  requestAnimationFrame(() => setTimeout(() => done([laidOut, performance.now() - t0]), 0));`;
const rx = `return Number(document.querySelectorAll(".mb-config__stats .stat__value")[1].textContent);`;
const cards = `return document.querySelectorAll(".app__main .chart-card").length;`;

let app;
const figures = { TABLE: { laidOut: [], frame: [], cpu: [], rate: [] }, CHART: { laidOut: [], frame: [], cpu: [], rate: [] } };
let drawnCards = 0;
try {
  await waitFor(() => canConnect(port), 15000, "the pymodbus slave");
  app = await startApp();
  await connectTable(app, { kind: "coils", quantity: 2000, interval: 200, port });
  await app.click(".btn-start");
  // a full history (60 readings) in every card
  await sleep(14000);
  for (let r = 0; r < ROUNDS; r++) {
    for (const view of ["CHART", "TABLE"]) {
      const [laidOut, frame] = await app.webdriver("POST", "/execute/async", { script: switchTo, args: [view] });
      figures[view].laidOut.push(laidOut);
      figures[view].frame.push(frame);
      if (view === "CHART") drawnCards = await app.eval(cards);
      await sleep(1500);
    }
  }
  for (let r = 0; r < ROUNDS; r++) {
    for (const view of r % 2 ? ["TABLE", "CHART"] : ["CHART", "TABLE"]) {
      await app.webdriver("POST", "/execute/async", { script: switchTo, args: [view] });
      await sleep(1500);
      const rx0 = await app.eval(rx);
      const t0 = performance.now();
      figures[view].cpu.push(await treeCpuPercent(app.pid, SAMPLE_MS));
      figures[view].rate.push(((await app.eval(rx)) - rx0) * 1000 / (performance.now() - t0));
    }
  }
  await app.click(".btn-stop");
} finally {
  await app?.stop();
  slave.kill("SIGTERM");
}

console.log(`2,000 coils polled every 200 ms; ${ROUNDS} switches each way, ${ROUNDS} alternating ${SAMPLE_MS / 1000} s CPU samples per view; load average at the end ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`cards drawn in the chart view: ${drawnCards}`);
for (const view of ["TABLE", "CHART"]) {
  const f = figures[view];
  console.log(`switch to ${view.padEnd(5)}: laid out ${spread(f.laidOut, 0)} ms, next frame ${spread(f.frame, 0)} ms`);
}
for (const view of ["TABLE", "CHART"]) {
  const f = figures[view];
  console.log(`${view.padEnd(5)} view polling: ${spread(f.cpu, 1)} % of one core, ${spread(f.rate, 2)} readings a second`);
}
const ratio = (k) => (median(figures.CHART[k]) / median(figures.TABLE[k])).toFixed(2);
console.log(`chart / table (medians): switch laid out ${ratio("laidOut")}, next frame ${ratio("frame")}, CPU ${ratio("cpu")}`);
