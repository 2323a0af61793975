// A page that starts again after its web process was killed takes up what
// the page before ran: every table that was connected polls again, the CSV
// log goes on in its file, the MQTT session goes on publishing, and a notice
// says when the page stopped. A first start and an Open start disconnected.
// The page is reached through the web inspector: a WebDriver session ends
// with the web process, the inspector serves the page loaded next.
// e2e time limit: 240 s (a run takes about 60 s)
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { sleep, waitFor } from "./lib/app.mjs";
import { startInspected } from "./lib/inspector.mjs";
import { webProcessesOf } from "./lib/procs.mjs";
import { startBroker, startSlaves } from "../../bench/soak_lib.mjs";
import { clickText, projectText, storedTab } from "../../bench/webview_lib.mjs";

const TABS = 4;
const QUANTITY = 10;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-restart-"));
fs.chmodSync(work, 0o755); // the broker's own user reads its configuration here

const preset = (app, kind, answer) =>
  app.run(`return window.__ZELVORN__.invoke("plugin:automation|preset_dialog", arguments[0]).then(() => 1);`, { kind, answer });
const click = (app, label) => app.run(clickText, label);

/** What the page shows of every table, of polling, the log and MQTT, and the notice. */
const glance = `
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  const badges = [];
  for (const t of tabs) { t.click(); badges.push(document.querySelector(".conn-panel .status-badge").textContent); }
  tabs[0]?.click();
  const button = (label) => [...document.querySelectorAll("button")].some((b) => b.textContent === label);
  return {
    badges,
    polling: button("■ Stop Poll"),
    log: document.querySelector(".mb-config__log-status")?.textContent ?? null,
    mqtt: document.querySelector(".mqtt-panel__title .status-badge").textContent,
    notice: document.querySelector(".restart-notice__text")?.textContent ?? null,
  };`;

/** The CSV file's rows: [time in ms, then each table's address 0]; the header apart. */
function csvRows(file) {
  const [header, ...lines] = fs.readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
  const cols = header.split(",");
  const at = Array.from({ length: TABS }, (_, i) => cols.indexOf(`Line ${i + 1} Addr 0`));
  return {
    header,
    rows: lines.map((l) => {
      const cells = l.split(",");
      return [Date.parse(cells[0]), ...at.map((c) => (cells[c] === "" ? null : Number(cells[c])))];
    }),
  };
}

/** Counts of one table's address 0 (its slave's reads) that no row holds, between the first and the last that one does. */
function missingReadings(rows, tab) {
  const seen = new Set(rows.map((r) => r[tab + 1]).filter((v) => v !== null));
  const values = [...seen].sort((a, b) => a - b);
  const missing = [];
  for (let v = values[0]; v <= values.at(-1); v++) if (!seen.has(v)) missing.push(v);
  return missing;
}

/** Messages the subscriber has written, one line each. */
const messages = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter((l) => l !== "").length : 0);

describe("a page started again after its web process was killed", () => {
  let slaves;
  let broker;
  let subscriber;
  let app;
  const project = path.join(work, "restart.json");
  const csv = path.join(work, "restart.csv");
  const received = path.join(work, "received.txt");

  before(async () => {
    slaves = await startSlaves(TABS, work);
    broker = await startBroker(work);
    const doc = JSON.parse(projectText(slaves.map((s, i) => storedTab(`Line ${i + 1}`, s.port, { quantity: QUANTITY }))));
    doc.tabs.forEach((t, i) => (t.connection.tcp.host = slaves[i].host));
    Object.assign(doc.mqtt, { host: "127.0.0.1", port: broker.port, clientId: "zelvorn-restart", topic: "zelvorn/restart", qos: 1 });
    fs.writeFileSync(project, JSON.stringify(doc, null, 2));
    subscriber = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(broker.port), "-t", "zelvorn/restart", "-q", "1"], {
      stdio: ["ignore", fs.openSync(received, "a"), "ignore"],
    });
    await sleep(500);
  });
  after(async () => {
    await app?.stop();
    subscriber?.kill("SIGTERM");
    broker?.child.kill("SIGTERM");
    for (const s of slaves ?? []) s.child.kill("SIGTERM");
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("every table polls again, the CSV rows and MQTT messages go on, and the notice tells when it stopped", async () => {
    app = await startInspected();
    await waitFor(() => app.run(`return !!document.querySelector(".tab-bar__add");`), 30000, "the page");
    await preset(app, "open", project);
    await click(app, "Open Config");
    await waitFor(async () => (await app.run(`return document.querySelectorAll('[role="tab"]').length;`)) === TABS, 10000, "the tables");
    for (let i = 0; i < TABS; i++) {
      await app.run(`document.querySelectorAll('[role="tab"]')[arguments[0]].click(); return 1;`, i);
      await click(app, "Connect");
      await waitFor(async () => (await app.run(`return document.querySelector(".conn-panel .status-badge").textContent;`)) === "ONLINE", 10000, `table ${i + 1}`);
    }
    assert.equal(await click(app, "▶ Start Poll"), true);
    await app.run(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
    await waitFor(() => app.run(`const b = document.querySelector(".mqtt-panel .btn-mqtt"); if (b) b.click(); return !!b;`), 5000, "the MQTT button");
    await preset(app, "save", csv);
    await waitFor(() => click(app, "⏺ Log to CSV"), 10000, "Log to CSV");
    const running = await waitFor(async () => {
      const g = await app.run(glance);
      return g.log === "Logging to restart.csv" && g.mqtt === "CONNECTED" ? g : null;
    }, 10000, "logging and MQTT");
    assert.deepEqual(running, { badges: Array(TABS).fill("ONLINE"), polling: true, log: "Logging to restart.csv", mqtt: "CONNECTED", notice: null });
    await waitFor(() => messages(received) > 20, 10000, "messages at the subscriber");
    await sleep(2000);

    const victims = webProcessesOf(app.pid);
    assert.ok(victims.length > 0, "a web process below the program");
    const rowsBefore = csvRows(csv).rows.length;
    const messagesBefore = messages(received);
    for (const pid of victims) process.kill(pid, "SIGKILL");
    const killedAt = Date.now();
    app.drop();
    // The reload: a new web process, and in it the page again.
    await waitFor(() => webProcessesOf(app.pid).some((p) => !victims.includes(p)), 30000, "a new web process");
    const reloadedAt = Date.now();
    const resumed = await waitFor(async () => {
      const g = await app.run(glance);
      return g.badges.length === TABS && g.badges.every((b) => b === "ONLINE") && g.polling ? g : null;
    }, 10000, "every table connected and polling again");
    console.log(`tables polling again ${Date.now() - reloadedAt} ms after the new web process (${Date.now() - killedAt} ms after the kill)`);
    assert.equal(resumed.log, "Logging to restart.csv");
    assert.equal(resumed.mqtt, "CONNECTED");
    assert.match(resumed.notice, /^The page stopped at .+ and started again\. What it was running goes on: logging to .*restart\.csv, MQTT publishing, 4 connected tables and polling\.$/);

    // Rows of every table, and messages, go on.
    const firstNew = (tab) => csvRows(csv).rows.slice(rowsBefore).some((r, k, a) => k > 0 && r[tab + 1] !== a[0][tab + 1]);
    await waitFor(() => [0, 1, 2, 3].every(firstNew), 10000, "new readings of every table in the CSV");
    await waitFor(() => messages(received) > messagesBefore + 20, 10000, "messages after the restart");
    await sleep(2000);

    const { header, rows } = csvRows(csv);
    const text = fs.readFileSync(csv, "utf8");
    assert.equal(text.split("\n").filter((l) => l === header).length, 1, "one header");
    assert.ok(text.startsWith(header + "\n"), "the file was not truncated");
    assert.ok(rows.length > rowsBefore + 20, `${rows.length} rows, ${rowsBefore} before the kill`);
    // The seconds without a page: the widest gap between rows.
    let gap = 0;
    for (let k = 1; k < rows.length; k++) gap = Math.max(gap, rows[k][0] - rows[k - 1][0]);
    console.log(`longest time without a reading in the CSV: ${(gap / 1000).toFixed(1)} s (a new web process ${((reloadedAt - killedAt) / 1000).toFixed(1)} s after the kill)`);
    // Every reading the slaves served reached the file, but for one read of
    // each table that was on its way when the page went.
    for (let tab = 0; tab < TABS; tab++) {
      const missing = missingReadings(rows, tab);
      assert.ok(missing.length <= 1, `table ${tab + 1}: readings served but not in the CSV: ${missing.join(", ")}`);
    }
    console.log(`MQTT messages: ${messagesBefore} before the kill, ${messages(received)} now`);

    // Nothing unsaved: the close ends the program, and the next start is a first start.
    await app.stop();
    app = await startInspected();
    await waitFor(() => app.run(`return document.querySelectorAll('[role="tab"]').length === arguments[0];`, TABS), 30000, "the page of a first start");
    await sleep(2000);
    assert.deepEqual(await app.run(glance), { badges: Array(TABS).fill("OFFLINE"), polling: false, log: null, mqtt: "OFFLINE", notice: null });
    const served = fs.readFileSync(slaves[0].countFile, "utf8");
    await sleep(2500);
    assert.equal(fs.readFileSync(slaves[0].countFile, "utf8"), served, "no table is read after a first start");

    await preset(app, "open", project);
    await click(app, "Open Config");
    await waitFor(async () => (await app.run(`return document.querySelector(".project-msg")?.textContent;`)) === "restart.json", 10000, "the opened project");
    assert.deepEqual(await app.run(glance), { badges: Array(TABS).fill("OFFLINE"), polling: false, log: null, mqtt: "OFFLINE", notice: null });
  });
});
