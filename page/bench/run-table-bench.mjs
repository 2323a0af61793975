// Builds the table benchmark page, serves it on loopback and runs it in the
// system web view (WebKitGTK's MiniBrowser driven by WebKitWebDriver) under
// Xvfb, painting as the program's view does (no compositing; set
// TABLE_BENCH_COMPOSITING=1 to composite as WebKit does by default); prints
// per-update figures and the web process's CPU per update.
// Start with: xvfb-run -a node bench/run-table-bench.mjs
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { commOf, cpuMs, processTree } from "../../bench/webview_lib.mjs";

const pageDir = dirname(dirname(fileURLToPath(import.meta.url)));
const outDir = mkdtempSync(join(tmpdir(), "table-bench-"));
await build({
  configFile: false,
  root: join(pageDir, "bench"),
  base: "./",
  logLevel: "warn",
  esbuild: { jsx: "automatic" },
  build: { outDir, emptyOutDir: true, target: "es2021", rollupOptions: { input: join(pageDir, "bench/tableBench.html") } },
});

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = join(outDir, decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (!path.startsWith(outDir) || !existsSync(path)) return res.writeHead(404).end();
  res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" }).end(readFileSync(path));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const pagePort = server.address().port;

const freePort = () =>
  new Promise((r) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => r(p));
    });
  });
const driverPort = await freePort();
const compositing = process.env.TABLE_BENCH_COMPOSITING === "1";
const env = { ...process.env };
if (compositing) delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
else env.WEBKIT_DISABLE_COMPOSITING_MODE = "1";
const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { stdio: "ignore", env });
const base = `http://127.0.0.1:${driverPort}`;
const call = async (method, path, body) => {
  const r = await fetch(base + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body), signal: AbortSignal.timeout(20000) });
  return (await r.json()).value;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let session;
try {
  for (let i = 0; i < 50 && !session; i++) {
    try {
      session = await call("POST", "/session", {
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": {
              binary: "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
              args: ["--automation", "--geometry=1440x1040"],
            },
          },
        },
      });
    } catch {
      await sleep(200);
    }
  }
  const id = session.sessionId;
  // TABLE_BENCH_CSS adds a style sheet, to try what a rule costs.
  const extra = process.env.TABLE_BENCH_CSS ? `?css=${encodeURIComponent(process.env.TABLE_BENCH_CSS)}` : "";
  await call("POST", `/session/${id}/url`, { url: `http://127.0.0.1:${pagePort}/tableBench.html${extra}` });
  let count = null;
  for (let i = 0; i < 100 && !count; i++) {
    await sleep(200);
    count = await call("POST", `/session/${id}/execute/sync`, { script: "return window.__caseCount || null", args: [] });
  }
  if (!count) throw new Error("bench page did not load");
  const web = processTree(driver.pid).find((p) => commOf(p).startsWith("WebKitWebProc"));
  if (!web) throw new Error("no web process found");
  const run = (script, args = []) =>
    call("POST", `/session/${id}/execute/async`, { script: `const done = arguments[arguments.length - 1]; ${script}.then(done, (e) => done({ error: String(e) }));`, args });
  const calibration = await run("window.__calibrate()");
  const results = [];
  // TABLE_BENCH_CASES picks cases by index, e.g. "0,5".
  const picked = process.env.TABLE_BENCH_CASES?.split(",").map(Number) ?? [...Array(count).keys()];
  // The peer runs after the Unsigned case, with as many rows as it drew.
  const peerAfter = 5;
  const jobs = picked.flatMap((i) => (i === peerAfter ? [i, "peer"] : [i]));
  let unsignedRows = 0;
  for (const i of jobs) {
    const c0 = cpuMs(web);
    const m0 = cpuMs(web, web);
    const r = i === "peer" ? await run("window.__runPeer(arguments[0])", [unsignedRows]) : await run("window.__runCase(arguments[0])", [i]);
    if (i === peerAfter) unsignedRows = r.rowsDrawn;
    if (!r || r.error) throw new Error(`bench page failed: ${JSON.stringify(r)}`);
    r.cpuMs = (cpuMs(web) - c0) / r.updates;
    r.mainMs = (cpuMs(web, web) - m0) / r.updates;
    results.push(r);
  }
  await call("DELETE", `/session/${id}`);
  console.log(`register table, one update per frame in the web view (${compositing ? "composited" : "not composited, as the program paints"}), ms; goal under 8`);
  console.log("update: from the frame's start to the task after its rendering (render, commit, style, layout, paint)");
  console.log("cpu: the web process's CPU per update (all threads / main thread), 10 ms ticks; compare with the baseline row");
  console.log(`calibration, sort 20,000 doubles: median ${calibration.medianMs.toFixed(2)} ms (compare between runs)`);
  for (const c of results)
    console.log(
      `${c.name.padEnd(42)} update median ${c.medianMs.toFixed(2).padStart(6)}  mean ${c.meanMs.toFixed(2).padStart(6)}  p95 ${c.p95Ms.toFixed(2).padStart(6)}  max ${c.maxMs.toFixed(2).padStart(6)}  (render+layout median ${c.renderMedianMs.toFixed(2)})  rows drawn ${c.rowsDrawn}  cpu ${c.cpuMs.toFixed(2)} / ${c.mainMs.toFixed(2)} ms  (${c.updates} updates)`,
    );
} finally {
  driver.kill();
  server.close();
  rmSync(outDir, { recursive: true, force: true });
}
