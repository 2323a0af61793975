// Builds the table benchmark page, serves it on loopback and runs it in the
// system web view (WebKitGTK's MiniBrowser driven by WebKitWebDriver) under
// Xvfb; prints per-update figures. Start with: xvfb-run -a node bench/run-table-bench.mjs
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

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
const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, "--host=127.0.0.1"], { stdio: "ignore" });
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
  await call("POST", `/session/${id}/url`, { url: `http://127.0.0.1:${pagePort}/tableBench.html` });
  let result = null;
  for (let i = 0; i < 300 && !result; i++) {
    await sleep(500);
    result = await call("POST", `/session/${id}/execute/sync`, { script: "return window.__benchResult || null", args: [] });
  }
  await call("DELETE", `/session/${id}`);
  if (!result || result.error) throw new Error(`bench page failed: ${JSON.stringify(result)}`);
  console.log("register table, one update in the web view (render + commit + layout), ms; goal under 8");
  console.log("(the web view's clock ticks in whole milliseconds; compare the calibration line between runs)");
  for (const c of result)
    console.log(
      `${c.name.padEnd(40)} min ${c.minMs.toFixed(2).padStart(6)}  mean ${c.meanMs.toFixed(2).padStart(6)}  median ${c.medianMs.toFixed(2).padStart(6)} (render+commit ${c.renderMedianMs.toFixed(2)})  p95 ${c.p95Ms.toFixed(2).padStart(6)}  max ${c.maxMs.toFixed(2).padStart(6)}  (${c.updates} updates)`,
    );
} finally {
  driver.kill();
  server.close();
  rmSync(outDir, { recursive: true, force: true });
}
