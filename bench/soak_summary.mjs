// The soak's figures so far, from its log: for a run still going or cut short.
// Run: node bench/soak_summary.mjs <log file> [first minute of the fits]
// (a later first minute leaves out a stretch where the machine's other work
// held the reading rate down).
import fs from "node:fs";
import { printFits } from "./soak_lib.mjs";

const text = fs.readFileSync(process.argv[2], "utf8");
const minutes = Number(/; (\d+(?:\.\d+)?) min, a sample/.exec(text)?.[1]);
const samples = text
  .split("\n")
  .filter((l) => l.startsWith("{"))
  .map((l) => JSON.parse(l));
// By default the warm-up the run itself leaves out of its fits.
const warmup = process.argv[3] === undefined ? Math.min(10, minutes / 6) : Number(process.argv[3]);
const last = samples.at(-1);
if (!last) throw new Error(`no samples in ${process.argv[2]}`);
console.log(`${samples.length} samples to minute ${last.minutes.toFixed(1)} (${last.t}); the fits from minute ${warmup.toFixed(1)} on`);
console.log(`readings ${last.reads}, CSV rows ${last.rows}, MQTT messages ${last.messages} (each as of its sample), ${(last.reads / (last.minutes * 60)).toFixed(1)} a second`);
printFits(
  samples.filter((s) => s.minutes >= warmup),
  (line) => console.log(line),
);
