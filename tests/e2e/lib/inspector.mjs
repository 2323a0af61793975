// The page reached through the web inspector's protocol
// (WEBKIT_INSPECTOR_HTTP_SERVER) instead of WebDriver: a WebDriver session
// ends with the web process, while the inspector serves the page that the
// program loads next as well. For programs started without the driver.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { freePort, waitFor } from "./app.mjs";

// Debian 12's node 18 has no WebSocket of its own; the page's test packages bring one.
const WebSocket = createRequire(new URL("../../../page/package.json", import.meta.url))("ws");

/** One connection to the page target listed at `port`; it ends with the page's web process. */
export async function inspector(port) {
  const list = await waitFor(async () => {
    const text = await (await fetch(`http://127.0.0.1:${port}/`)).text();
    return [...text.matchAll(/\/socket\/\d+\/\d+\/WebPage/g)].at(-1)?.[0];
  }, 30000, "the inspector's target list");
  const ws = new WebSocket(`ws://127.0.0.1:${port}${list}`);
  let target = null;
  let next = 1;
  let closed = false;
  const listeners = new Set();
  const pending = new Map();
  const failAll = (why) => {
    for (const p of pending.values()) p.reject(new Error(`${p.method}: ${why}`));
    pending.clear();
  };
  ws.addEventListener("close", () => {
    closed = true;
    failAll("the inspector's socket closed");
  });
  ws.addEventListener("message", ({ data }) => {
    const m = JSON.parse(data);
    if (m.method === "Target.targetCreated") target = m.params.targetInfo.targetId;
    if (m.method === "Target.targetDestroyed" && m.params.targetId === target) {
      target = null;
      failAll("the page target went");
    }
    if (m.method !== "Target.dispatchMessageFromTarget") return;
    const inner = JSON.parse(m.params.message);
    if (inner.method) for (const f of listeners) f(inner);
    const p = pending.get(inner.id);
    if (!p) return;
    pending.delete(inner.id);
    if (inner.error) p.reject(new Error(`${p.method}: ${inner.error.message}`));
    else p.resolve(inner.result);
  });
  await new Promise((resolve, reject) => {
    ws.addEventListener("open", resolve, { once: true });
    ws.addEventListener("error", () => reject(new Error("the inspector's socket failed")), { once: true });
  });
  await waitFor(() => target, 10000, "the page target");
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      if (closed || !target) return reject(new Error(`${method}: no page target`));
      const id = next++;
      pending.set(id, { resolve, reject, method });
      ws.send(JSON.stringify({ id: 100000 + id, method: "Target.sendMessageToTarget", params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
    });
  /** A page script's value, as WebDriver runs it: a function body given `arguments`; a promise is awaited. */
  const run = async (body, ...args) => {
    const expression = `(async function () { ${body} }).apply(null, ${JSON.stringify(args)})`;
    const promise = await send("Runtime.evaluate", { expression });
    const r = await send("Runtime.awaitPromise", { promiseObjectId: promise.result.objectId, returnByValue: true });
    await send("Runtime.releaseObject", { objectId: promise.result.objectId }).catch(() => {});
    if (r.wasThrown) throw new Error(`page script: ${r.result.description ?? JSON.stringify(r.result)}`);
    return r.result.value;
  };
  /** The next event of the page target with the given name. */
  const event = (method) =>
    new Promise((resolve) => {
      const f = (m) => {
        if (m.method !== method) return;
        listeners.delete(f);
        resolve(m.params);
      };
      listeners.add(f);
    });
  return {
    send,
    run,
    event,
    get live() {
      return !closed && target !== null;
    },
    close: () => ws.close(),
  };
}

/**
 * The program started on its own, its page reached through the inspector.
 * `page.run` goes to the page shown now: after a crash or a reload it
 * connects to the page that came next (a call that the change cut off
 * fails; wrap calls across a change in waitFor).
 */
export async function startInspected(binary = process.env.ZELVORN_BINARY, env = {}) {
  const port = await freePort();
  const proc = spawn(binary, [], { env: { ...process.env, ...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` }, stdio: "ignore" });
  let exit = null;
  proc.on("exit", (code, signal) => (exit = { code, signal }));
  let conn = null;
  const current = async () => {
    if (!conn?.live) {
      conn?.close();
      conn = await inspector(port);
    }
    return conn;
  };
  return {
    proc,
    pid: proc.pid,
    run: async (body, ...args) => (await current()).run(body, ...args),
    /** Forgets the connection: the next call finds the page shown then. */
    drop() {
      conn?.close();
      conn = null;
    },
    exitStatus: () => exit,
    async waitForExit(ms) {
      return waitFor(() => exit, ms, "the program to exit");
    },
    async stop() {
      conn?.close();
      if (exit === null) {
        proc.kill("SIGTERM");
        await waitFor(() => exit, 10000, "the program to end").catch(() => proc.kill("SIGKILL"));
      }
    },
  };
}
