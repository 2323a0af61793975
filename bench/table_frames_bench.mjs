// Blank frames while a long table is wheel-scrolled in the real program and
// web view: at every animation frame, how much of the visible part of the
// table shows no rows (the spacers standing in for rows not drawn). A fast
// wheel, 40 notches 15 ms apart as real X button presses, down from the top;
// several rounds per table. Tables: 2,000 coils and 125 holding registers,
// read once from the program's own simulator.
// Run: bench/table_frames_bench <binary>
import { execFileSync } from "node:child_process";
import os from "node:os";
import { sleep, startApp } from "../tests/e2e/lib/app.mjs";
import { connectTable, coverage, painted, readOnce, scrollFrames, startFrameProbe, stopFrameProbe } from "../tests/e2e/lib/longTable.mjs";
import { median } from "./webview_lib.mjs";

const ROUNDS = Number(process.env.FRAMES_BENCH_ROUNDS ?? 5);
const NOTCHES = 40;
const DELAY_MS = 15;
const tables = [
  ["2,000 coils", { kind: "coils", quantity: 2000 }],
  ["125 holding registers", { kind: "holding", quantity: 125 }],
];
const area = `document.querySelector(".app__main .reg-table-scroll")`;

const app = await startApp();
const lines = [];
try {
  for (const [name, table] of tables) {
    await connectTable(app, table);
    await readOnce(app);
    await app.eval(coverage);
    const { id } = app.window();
    const [x, y] = await app.eval(`const r = ${area}.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2].map(Math.round);`);
    execFileSync("xdotool", ["mousemove", "--window", String(id), String(x), String(y)]);
    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) {
      await app.eval(`${area}.scrollTop = 0; return 1;`);
      await painted(app);
      await sleep(300);
      await app.eval(startFrameProbe);
      execFileSync("xdotool", ["click", "--repeat", String(NOTCHES), "--delay", String(DELAY_MS), "5"]);
      await sleep(1500);
      const { frames, blank } = scrollFrames(await app.eval(stopFrameProbe));
      rounds.push({ frames: frames.length, blank: blank.length, worst: Math.max(0, ...blank.map((f) => f.unfilled)) });
    }
    await app.invoke("stop_modbus_server");
    const frames = rounds.reduce((s, r) => s + r.frames, 0);
    const blank = rounds.reduce((s, r) => s + r.blank, 0);
    lines.push(
      `${name.padEnd(22)} blank frames ${String(blank).padStart(3)} of ${String(frames).padStart(3)} (per round: ${rounds.map((r) => `${r.blank}/${r.frames}`).join(" ")}; median ${median(rounds.map((r) => r.blank))}); largest blank part ${Math.max(...rounds.map((r) => r.worst)).toFixed(0)} px`,
    );
  }
} finally {
  await app.stop();
}
console.log(`${NOTCHES} wheel notches ${DELAY_MS} ms apart from the top, ${ROUNDS} rounds per table; load average at the end ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
for (const l of lines) console.log(l);
