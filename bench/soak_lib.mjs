// The soak's surroundings, shared by the benchmarks that run it: one counting
// slave per tab on an address of its own, a local mosquitto, and the project
// that points the tabs and MQTT at them.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { canConnect, freePort, waitFor } from "../tests/e2e/lib/app.mjs";
import { clickText, openAndTime, projectText, storedTab } from "./webview_lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const listening = (host, port) =>
  new Promise((resolve) => {
    const s = net.connect({ host, port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on("error", () => resolve(false));
  });

/** `count` slaves at 127.0.0.2, .3, …, each writing its reads to a file in `dir`; resolved once all listen. */
export async function startSlaves(count, dir) {
  const slaves = [];
  for (let i = 0; i < count; i++) {
    const host = `127.0.0.${i + 2}`;
    const port = await freePort();
    const countFile = path.join(dir, `reads-${i}`);
    const child = spawn("/usr/bin/python3", [path.join(here, "soak_slave.py"), host, String(port), countFile], { stdio: "ignore" });
    slaves.push({ host, port, countFile, child });
  }
  for (const s of slaves) await waitFor(() => listening(s.host, s.port), 15000, `the slave at ${s.host}:${s.port}`);
  return slaves;
}

/** Reads served by all the slaves, as of their last count (written once a second). */
export const served = (slaves) =>
  slaves.reduce((n, { countFile }) => n + (fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, "utf8")) : 0), 0);

/** An anonymous mosquitto on a free loopback port; `dir` must be readable to the broker's own user. */
export async function startBroker(dir) {
  const port = await freePort();
  const conf = path.join(dir, "mosquitto.conf");
  fs.writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`, { mode: 0o644 });
  const child = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "ignore", fs.openSync(path.join(dir, "broker.log"), "a")] });
  await waitFor(() => canConnect(port), 10000, "mosquitto");
  return { port, child };
}

/** A project of one tab per slave (125 holding registers every 100 ms) publishing at QoS 1 to the broker. */
export function soakProject(slaves, brokerPort, topic, clientId) {
  const project = JSON.parse(projectText(slaves.map((s, i) => storedTab(`Line ${i + 1}`, s.port))));
  project.tabs.forEach((t, i) => (t.connection.tcp.host = slaves[i].host));
  Object.assign(project.mqtt, { host: "127.0.0.1", port: brokerPort, clientId, topic, qos: 1 });
  return JSON.stringify(project, null, 2);
}

/**
 * Opens the soak's project `file` in a started `app`, connects each of its
 * `tabs` and reads once on the first, so that there is data before anything is
 * logged or published; the first tab is left selected.
 */
export async function openAndConnect(app, file, tabs, slaves) {
  const selectTab = (i) => app.eval(`document.querySelectorAll('[role="tab"]')[arguments[0]].click(); return 1;`, i);
  const badge = `return document.querySelector(".conn-panel .status-badge").textContent;`;
  await waitFor(() => app.eval("return !!document.querySelector('.tab-bar__add')"), 10000, "page");
  await app.presetDialog("open", file);
  await app.webdriver("POST", "/execute/async", { script: openAndTime, args: [path.basename(file)] });
  for (let i = 0; i < tabs; i++) {
    await selectTab(i);
    await app.eval(clickText, "Connect");
    await waitFor(async () => (await app.eval(badge)) === "ONLINE", 10000, `tab ${i + 1} to connect`);
  }
  await selectTab(0);
  await app.eval(`document.querySelector(".btn-read-once").click(); return 1;`);
  await waitFor(() => served(slaves) > 0, 10000, "the first reading");
}

/** Least-squares slope of ys over xs. */
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (let i = 0; i < n; i++) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) ** 2;
  }
  return sxy / sxx;
}

/** The range and fitted slopes of each process's figures over the soak's samples (those after warm-up). */
export function printFits(samples, say) {
  if (samples.length < 3) return say("too few samples after warm-up for a fit");
  // Per hour, and per 100,000 readings: a machine busy with other work
  // reads less often, and what grows with readings then grows slower.
  const hours = samples.map((s) => s.minutes / 60);
  const readings = samples.map((s) => s.reads / 1e5);
  const signed = (k, digits) => (k >= 0 ? "+" : "") + k.toFixed(digits);
  say(`${"".padEnd(26)} ${"range".padStart(15)}     slope per hour, per 100,000 readings`);
  const row = (label, ys, unit, digits) => {
    const ok = ys.every(Number.isFinite);
    const range = ok ? `${Math.min(...ys).toFixed(digits)}–${Math.max(...ys).toFixed(digits)}` : "n/a";
    const [h, r] = ok ? [slope(hours, ys), slope(readings, ys)] : [NaN, NaN];
    say(`${label.padEnd(26)} ${range.padStart(15)} ${unit.padEnd(3)} ${signed(h, digits).padStart(8)} ${signed(r, digits).padStart(8)} ${unit}`);
  };
  for (const role of ["backend", "web", "network"]) {
    const of = (key) => samples.map((s) => s[role]?.[key] ?? NaN);
    row(`${role} RSS`, of("rss"), "MB", 1);
    row(`${role} PSS`, of("pss"), "MB", 1);
    row(`${role} private`, of("private"), "MB", 1);
    row(`${role} descriptors`, of("fds"), "", 1);
    row(`${role} threads`, of("threads"), "", 1);
  }
  row("page DOM elements", samples.map((s) => s.dom), "", 1);
}
