// A master read as the user gets it: read_modbus (connect, read 125 holding
// registers, close) called from the page through the real bridge of the real
// program, back to back, beside a libmodbus loop doing connect + read + close
// on one thread, both against the same libmodbus server in its own process,
// in alternating rounds. Every reply's 125 values are checked. Prints the
// medians of the rounds with their spread, and the ratios: reads per second,
// and the back end's CPU per read (the program's process, web process not
// counted) against the libmodbus loop's.
// Run: bench/master_read <test binary>   (bench binaries from its bench/ folder,
// or from $BENCH_DIR)
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startApp, freePort, canConnect, waitFor } from "../tests/e2e/lib/app.mjs";
import { cpuMs, median } from "./webview_lib.mjs";

const READS = Number(process.env.READS ?? 2000);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const benchDir = process.env.BENCH_DIR ?? path.join(path.dirname(process.env.ZELVORN_BINARY), "bench");
const tool = (name) => path.join(benchDir, name);

const spread = (xs, digits = 0) =>
  `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}..${Math.max(...xs).toFixed(digits)})`;

// utime + stime in seconds, of one process or one of its threads.
const cpuOf = (pid, tid) => cpuMs(pid, tid) / 1000;
// The program's CPU by thread: its main thread (GTK, the web view's side of
// the bridge), the run time's workers (the threads that carry the program's
// own name) and the web view's helper threads (named by the library).
function splitOf(pid) {
  const name = fs.readFileSync(`/proc/${pid}/comm`, "utf8");
  const out = { main: 0, workers: 0, helpers: 0 };
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const c = cpuOf(pid, t);
      if (Number(t) === pid) out.main += c;
      else if (fs.readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8") === name) out.workers += c;
      else out.helpers += c;
    } catch { /* ended meanwhile */ }
  }
  return out;
}

const port = await freePort();
const server = spawn(tool("bench_sim_libmodbus_server"), [String(port)], { stdio: "ignore" });
let app;
try {
  await waitFor(() => canConnect(port), 5000, "the libmodbus server");
  execFileSync(tool("bench_master_read"), [String(port), "0"]); // loads the values
  app = await startApp();
  const expected = Array.from({ length: 125 }, (_, i) => 1000 + i);
  const args = {
    connection: { mode: "tcp", serial: ["x", 9600, 8, 1, "None", 1], tcp: { host: "127.0.0.1", port, timeout_ms: 2000 } },
    config: { slave_id: 1, function_code: 3, start_address: 0, quantity: 125, poll_interval_ms: 0 },
  };
  const ours = async (n) => {
    const c0 = cpuOf(app.pid), s0 = splitOf(app.pid);
    const r = await app.eval(
      `const [args, n, expected] = arguments;
       return (async () => {
         let good = 0, first = null;
         const t0 = performance.now();
         for (let i = 0; i < n; i++) {
           const r = await window.__ZELVORN__.invoke("read_modbus", args);
           const ok = r.success === true && r.data.length === expected.length && r.data.every((v, k) => v === expected[k]);
           if (ok) good++;
           else if (first === null) first = JSON.stringify(r);
         }
         return { seconds: (performance.now() - t0) / 1000, good, first };
       })();`,
      args, n, expected,
    );
    const cpu = cpuOf(app.pid) - c0, s1 = splitOf(app.pid);
    if (r.good !== n) throw new Error(`read_modbus: ${n - r.good} of ${n} replies wrong, first ${r.first}`);
    return { rate: n / r.seconds, cpuUs: (1e6 * cpu) / n, mainUs: (1e6 * (s1.main - s0.main)) / n, workersUs: (1e6 * (s1.workers - s0.workers)) / n, helpersUs: (1e6 * (s1.helpers - s0.helpers)) / n };
  };
  const theirs = (n) => {
    const r = JSON.parse(execFileSync(tool("bench_master_read"), [String(port), String(n)], { encoding: "utf8" }));
    if (r.good !== n) throw new Error(`libmodbus: ${n - r.good} of ${n} replies wrong`);
    return { rate: n / r.seconds, cpuUs: (1e6 * r.cpu) / n };
  };
  await ours(200); // warm-up
  theirs(200);
  const a = [], b = [];
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) (a.push(await ours(READS)), b.push(theirs(READS)));
    else (b.push(theirs(READS)), a.push(await ours(READS)));
  }
  const rates = a.map((x) => x.rate), theirRates = b.map((x) => x.rate);
  const cpu = a.map((x) => x.cpuUs), theirCpu = b.map((x) => x.cpuUs);
  console.log(`master read, 125 holding registers over TCP, connect + read + close, ${READS} reads per round, ${ROUNDS} alternating rounds, every reply checked; medians (min..max)`);
  console.log(`  read_modbus through the page's bridge: ${spread(rates)} reads/s, back-end CPU ${spread(cpu)} us per read (the program's process, 1 caller; CPU clock ticks of 10 ms)`);
  console.log(`    of which the main thread ${spread(a.map((x) => x.mainUs))} us, the run time's workers ${spread(a.map((x) => x.workersUs))} us, the web view's helper threads ${spread(a.map((x) => x.helpersUs))} us`);
  console.log(`  libmodbus loop, one thread:           ${spread(theirRates)} reads/s, CPU ${spread(theirCpu)} us per read`);
  console.log(`  ratio read_modbus / libmodbus: rate ${(median(rates) / median(theirRates)).toFixed(2)}, CPU per read ${(median(cpu) / median(theirCpu)).toFixed(2)}`);
} finally {
  await app?.stop();
  server.kill("SIGTERM");
}
