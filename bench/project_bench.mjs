// The cost of a large project in the real program and web view: the time to
// open it, and what one reading costs the page's main thread while a tab is
// polled every 100 ms, for a small project and a 4 MB one in alternating
// rounds. Run: bench/project_bench <binary> (or tests/e2e/run --script
// build-test/zelvorn bench/project_bench.mjs).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { canConnect, freePort, sleep, startApp, waitFor } from "../tests/e2e/lib/app.mjs";
import { commOf, cpuMs, openAndTime, processTree, projectText, spread, storedTab } from "./webview_lib.mjs";

const ROUNDS = 3;
const POLL_MS = 6000;
const SETTLE_MS = 4000;
const EDITS = 4;
const EDIT_MS = 2000;
const typeSlaveId = `const [text, done] = arguments;
  const input = document.querySelector(".mb-config input");
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  setTimeout(() => done(input.value), 0);`;
const here = path.dirname(fileURLToPath(import.meta.url));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-project-bench-"));
const port = await freePort();
const countFile = path.join(work, "reads");
// The device runs ahead of the machine's other work, so that its own pace
// does not cap the reads of the program or the peer.
const slave = spawn("nice", ["-n", "-10", "/usr/bin/python3", path.join(here, "poll_slave.py"), String(port), countFile], { stdio: "ignore" });

const files = {
  small: path.join(work, "small.json"),
  large: path.join(work, "large.json"),
};
fs.writeFileSync(files.small, projectText([storedTab("Polled", port)]));
const large = [storedTab("Polled", port)];
for (let i = 1; i <= 10; i++) large.push(storedTab(`Plant ${i}`, port, { aliases: 7200 }));
fs.writeFileSync(files.large, projectText(large));
const largeSize = `${(fs.statSync(files.large).size / 1e6).toFixed(2)} MB`;

const statRx = `return Number(document.querySelector(".stat__value--green").textContent);`;
const badge = `return document.querySelector(".status-badge").textContent;`;

let app;
const results = Object.fromEntries(["small", "large"].map((k) => [k, { open: [], firstEdit: [], edit: [], perRead: [], steadyPerRead: [], rate: [] }]));
try {
  await waitFor(() => canConnect(port), 15000, "the pymodbus slave");
  app = await startApp();
  await waitFor(() => app.eval("return !!document.querySelector('.tab-bar__add')"), 10000, "page");
  const web = processTree(app.pid).find((p) => commOf(p).startsWith("WebKitWebProc"));
  if (!web) throw new Error("no web process found");
  for (let r = 0; r < ROUNDS; r++) {
    for (const kind of r % 2 ? ["large", "small"] : ["small", "large"]) {
      // A new name each time: the header must show this open, not the last.
      const file = path.join(work, `${kind}-${r}.json`);
      fs.copyFileSync(files[kind], file);
      await app.presetDialog("open", file);
      const openMs = await app.webdriver("POST", "/execute/async", { script: openAndTime, args: [path.basename(file)] });
      results[kind].open.push(openMs);
      console.error(`round ${r + 1}, ${kind}: opened in ${openMs.toFixed(0)} ms`);
      // Edits: the slave id typed anew, each a change of the tab list that
      // the unsaved state and the stored tables follow.
      await sleep(SETTLE_MS);
      for (let e = 0; e < EDITS; e++) {
        const c0 = cpuMs(web, web);
        await app.webdriver("POST", "/execute/async", { script: typeSlaveId, args: [String(e === EDITS - 1 ? 1 : e + 2)] });
        await sleep(EDIT_MS);
        results[kind][e === 0 ? "firstEdit" : "edit"].push(cpuMs(web, web) - c0);
      }
      await app.eval(`document.querySelector(".btn-connect").click(); return 1;`);
      await waitFor(async () => (await app.eval(badge)) === "ONLINE", 10000, "connected").catch(async (e) => {
        throw new Error(`${e.message}: ${await app.eval("return document.querySelector('.conn-panel').innerText")}`);
      });
      await app.eval(`document.querySelector(".btn-start").click(); return 1;`);
      await sleep(1000);
      // Two windows: the first seconds after the open, while the web view
      // still collects what the open left behind, and the steady state.
      for (const [window, settle] of [["perRead", 0], ["steadyPerRead", SETTLE_MS]]) {
        await sleep(settle);
        const rx0 = await app.eval(statRx);
        const c0 = cpuMs(web, web);
        const t0 = performance.now();
        await sleep(POLL_MS);
        const rx1 = await app.eval(statRx);
        const c1 = cpuMs(web, web);
        const t1 = performance.now();
        const n = rx1 - rx0;
        if (window === "steadyPerRead") results[kind].rate.push((n * 1000) / (t1 - t0));
        results[kind][window].push(n > 0 ? (c1 - c0) / n : NaN);
      }
      await app.eval(`document.querySelector(".btn-stop").click(); return 1;`);
      await app.eval(`document.querySelector(".btn-disconnect").click(); return 1;`);
      await sleep(500);
    }
  }
} finally {
  await app?.stop();
  slave.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(`project cost, ${ROUNDS} alternating rounds of each, one tab of 125 registers polled every 100 ms: ${POLL_MS / 1000} s from 1 s after the open, then ${POLL_MS / 1000} s after ${SETTLE_MS / 1000} s more`);
console.log(`(page main-thread CPU from /proc of the web process's main thread, 10 ms ticks)`);
for (const kind of ["small", "large"]) {
  const r = results[kind];
  console.log(`${kind.padEnd(5)} project (${kind === "small" ? "1 table" : "11 tables, " + largeSize})`);
  console.log(`  open, click to laid out:       ${spread(r.open, 0)} ms`);
  console.log(`  first edit after the open, main-thread CPU: ${spread(r.firstEdit, 0)} ms (builds every table's text)`);
  console.log(`  later edits, main-thread CPU:               ${spread(r.edit, 0)} ms`);
  console.log(`  reads per second (steady):     ${spread(r.rate, 2)}`);
  console.log(`  main-thread CPU per reading, just after the open: ${spread(r.perRead, 2)} ms`);
  console.log(`  main-thread CPU per reading, steady:              ${spread(r.steadyPerRead, 2)} ms`);
}
const gaps = (w) => results.large[w].map((v, i) => v - results.small[w][i]);
console.log(`large minus small, per round: just after the open ${spread(gaps("perRead"), 2)} ms; steady ${spread(gaps("steadyPerRead"), 2)} ms`);
