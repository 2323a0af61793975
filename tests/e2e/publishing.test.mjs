// CSV logging and MQTT publishing in the real program: two tables polled from
// our simulator with a real mosquitto broker (password checked by the broker)
// and a subscriber on loopback. Every successful read must give one CSV row
// and one message with the same time and the same values; the password typed
// in the panel must reach the credential store and no file.
// e2e time limit: 240 s (a run takes up to about 55 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { freePort, startApp, waitFor, canConnect, fieldHelpers, filesHolding } from "./lib/app.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ENTER = "\uE007";
const BACKSPACE = "\uE003";

const brokerUser = "plant";
const password = "Kq7-vRz2_p9Lx";
const topic = "zelvorn/data";

// What the simulator holds. Table 1 reads holding registers 0..3 as unsigned
// words; Table 2 reads input registers 10..13 as two big-endian floats.
const holding = [1234, 65535, 0x4148, 0x0000];
const holdingLater = 500; // holding register 1 is changed to this while polling
const input = [0x4148, 0x0000, 0xc2f6, 0xe979];
const float32 = (hi, lo) => {
  const v = new DataView(new ArrayBuffer(4));
  v.setUint16(0, hi);
  v.setUint16(2, lo);
  return v.getFloat32(0);
};
const flowAlias = 'Flow "in", m3/h'; // a comma and quotes: quoted in the CSV, escaped in JSON
const indexAlias = "40001"; // a canonical integer label: first among the members

const timeText = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;


// Fields are found by their panel and label, as a person finds them, and
// marked so that WebDriver can type into them with real key events.
const pageHelpers = `
  window.__t = {
    ${fieldHelpers}
    mark(el, name) {
      document.querySelectorAll('[data-e2e="' + name + '"]').forEach((e) => e.removeAttribute("data-e2e"));
      el.setAttribute("data-e2e", name);
      return true;
    },
    markInput(panel, label, name) {
      return this.mark(this.field(panel, label).querySelector("input"), name);
    },
    // The cell of the row whose address column reads addr.
    markCell(addr, cellClass, name) {
      const tr = [...document.querySelectorAll(".app__main .reg-table tbody tr")].find(
        (tr) => tr.querySelector(".col-addr")?.textContent === String(addr));
      if (!tr) throw new Error("no row " + addr);
      return this.mark(tr.querySelector(cellClass), name);
    },
    value(panel, label) {
      return this.field(panel, label).querySelector("input").value;
    },
    pick(trigger, option) {
      (trigger.matches(".dropdown-trigger") ? trigger : trigger.querySelector(".dropdown-trigger")).click();
      const o = [...document.querySelectorAll(".dropdown-menu__option")].find((e) => e.textContent === option);
      if (!o) throw new Error("no option " + option);
      o.click();
      return true;
    },
    pickField(panel, label, option) {
      return this.pick(this.field(panel, label), option);
    },
    stats() {
      const [tx, rx, err] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));
      return { tx, rx, err };
    },
    text(css) {
      const e = document.querySelector(css);
      return e ? e.textContent : null;
    },
    button(label) {
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
      if (!b) throw new Error("no button " + label);
      return { disabled: b.disabled };
    },
    clickButton(label) {
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
      if (!b) throw new Error("no button " + label);
      return this.mark(b, "button");
    },
  };
  return true;`;

describe("CSV log and MQTT messages of every read", () => {
  const home = process.env.HOME;
  const docs = path.join(home, "Documents");
  const csvFile = path.join(docs, "plant-log.csv");
  const projectFile = path.join(docs, "plant.json");
  const brokerDir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-broker-"));
  const received = path.join(brokerDir, "received.txt");
  let app;
  let broker;
  let brokerLog = "";
  let subscriber;
  let brokerPort;
  let simPort;
  let clientId;
  let firstLogRead; // wall clock just before polling started
  let lastLogRead; // wall clock once the last read was filed
  let logged = 0; // successful reads while logging, from the tables' counters

  const h = (expr) => app.eval(`return window.__t.${expr};`);

  async function elementId(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }
  async function click(css) {
    await app.webdriver("POST", `/element/${await elementId(css)}/click`, {});
  }
  async function type(css, text) {
    await app.webdriver("POST", `/element/${await elementId(css)}/value`, { text });
  }
  async function clickButton(label) {
    await h(`clickButton(${JSON.stringify(label)})`);
    await click('[data-e2e="button"]');
  }
  async function selectTab(n) {
    await click(`.tab-bar__tab:nth-child(${n})`);
  }
  async function connectActive() {
    await click(".btn-connect");
    await waitFor(async () => (await h(`text(".conn-panel .status-badge")`)) === "ONLINE", 10000, "the tab to connect");
  }
  async function readOnce() {
    const before = (await h("stats()")).tx;
    await click(".btn-read-once");
    return waitFor(async () => {
      const s = await h("stats()");
      return s.tx === before + 1 && s.rx + s.err === s.tx ? s : null;
    }, 10000, "the read to be filed");
  }
  const settled = () =>
    waitFor(async () => {
      const s = await h("stats()");
      return s.rx + s.err === s.tx ? s : null;
    }, 10000, "the last reads to be filed");
  async function bothStats() {
    await selectTab(1);
    const a = await settled();
    await selectTab(2);
    const b = await settled();
    return [a, b];
  }
  // A table cell's editor opens on click; the text goes in by keys, Enter commits.
  async function editCell(addr, cellClass, inputClass, text) {
    await h(`markCell(${JSON.stringify(String(addr))}, ${JSON.stringify(cellClass + " span")}, "cell")`);
    await click('[data-e2e="cell"]');
    await waitFor(() => app.eval(`return !!document.querySelector(${JSON.stringify(inputClass)})`), 5000, "the cell editor");
    await type(inputClass, text + ENTER);
    await waitFor(() => app.eval(`return !document.querySelector(${JSON.stringify(inputClass)})`), 5000, "the editor to close");
  }

  before(async () => {
    // The broker runs as user mosquitto: its files must be readable to it.
    fs.chmodSync(brokerDir, 0o755);
    brokerPort = await freePort();
    const passwd = path.join(brokerDir, "passwd");
    execFileSync("mosquitto_passwd", ["-c", "-b", passwd, brokerUser, password], { stdio: "ignore" });
    fs.chmodSync(passwd, 0o644);
    const conf = path.join(brokerDir, "mosquitto.conf");
    fs.writeFileSync(
      conf,
      `listener ${brokerPort} 127.0.0.1\nallow_anonymous false\npassword_file ${passwd}\npersistence false\nlog_dest stderr\nlog_type all\n`,
    );
    fs.chmodSync(conf, 0o644);
    broker = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "pipe", "pipe"] });
    broker.stdout.on("data", (d) => (brokerLog += d));
    broker.stderr.on("data", (d) => (brokerLog += d));
    await waitFor(() => canConnect(brokerPort), 10000, "mosquitto");

    const out = fs.openSync(received, "w");
    subscriber = spawn(
      "mosquitto_sub",
      ["-h", "127.0.0.1", "-p", String(brokerPort), "-u", brokerUser, "-P", password, "-i", "e2e-sub", "-t", topic, "-F", "%p"],
      { stdio: ["ignore", out, "ignore"] },
    );
    fs.closeSync(out);
    await waitFor(() => /Received SUBSCRIBE from e2e-sub/.test(brokerLog), 10000, "the subscription");

    fs.mkdirSync(docs, { recursive: true });
    // Storage outlives the program within a run: clear it, then start anew.
    const old = await startApp();
    await old.eval("localStorage.clear(); return 1;");
    await old.stop();
    app = await startApp();
    await app.eval(pageHelpers);

    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    const put = async (regType, address, value) =>
      assert.deepEqual(await app.invoke("set_server_register", { regType, address, value }), { ok: true, value: null });
    for (const [i, v] of holding.entries()) await put("holding_registers", i, v);
    for (const [i, v] of input.entries()) await put("input_registers", 10 + i, v);
  });

  after(async () => {
    await app?.stop();
    subscriber?.kill("SIGTERM");
    broker?.kill("SIGTERM");
    fs.rmSync(brokerDir, { recursive: true, force: true });
  });

  test("two TCP tables set up through the panels read the simulator", async () => {
    // Table 1: holding registers 0..3, alias and formula on address 0.
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await h(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    await h(`set(".mb-config", "Quantity", 4)`);
    await h(`set(".mb-config", "Poll Interval (ms)", 250)`);
    await connectActive();
    assert.deepEqual(await readOnce(), { tx: 1, rx: 1, err: 0 });
    await editCell(0, ".col-alias", ".alias-input", "Temp");
    await editCell(0, ".col-formula", ".formula-input", "x/10");

    // Table 2 copies the connection; input registers 10..13 as floats.
    await click(".tab-bar__add");
    await h(`pickField(".mb-config", "Function Code", "FC04 — Read Input Registers")`);
    await h(`set(".mb-config", "Start Address", 10)`);
    await h(`set(".mb-config", "Quantity", 4)`);
    await h(`set(".mb-config", "Poll Interval (ms)", 400)`);
    await connectActive();
    assert.deepEqual(await readOnce(), { tx: 1, rx: 1, err: 0 });
    await h(`pick(document.querySelector(".display-mode-select"), "Float AB CD")`);
    // Grouped rows are addressed by their range.
    await editCell("10-11", ".col-alias", ".alias-input", flowAlias);
    await editCell("12-13", ".col-alias", ".alias-input", indexAlias);

    const tabs = JSON.parse(await app.eval(`return localStorage.getItem("modbus-tabs");`));
    assert.deepEqual(
      tabs.map((t) => [t.name, t.connection.mode, t.connection.tcp.port, t.modbus.function_code, t.modbus.start_address, t.modbus.quantity]),
      [
        ["Table 1", "tcp", simPort, 3, 0, 4],
        ["Table 2", "tcp", simPort, 4, 10, 4],
      ],
    );
    assert.deepEqual(tabs[0].display.aliases, { 0: "Temp" });
    assert.deepEqual(tabs[0].display.formulas, { 0: "x/10" });
    assert.equal(tabs[1].display.mode, "float_abcd");
    assert.deepEqual(tabs[1].display.aliases, { 10: flowAlias, 12: indexAlias });
  });

  test("the MQTT panel takes the broker and a typed password, and connects", async () => {
    assert.equal(await h(`text(".mqtt-panel .status-badge")`), "OFFLINE");
    await click(".mqtt-panel__title");
    await h(`markInput(".mqtt-panel", "Broker Host", "host")`);
    await type('[data-e2e="host"]', "127.0.0.1");
    await h(`markInput(".mqtt-panel", "Port", "port")`);
    // The field holds 1883: erase it key by key, then type the broker's port.
    await type('[data-e2e="port"]', BACKSPACE.repeat(4) + String(brokerPort));
    await h(`markInput(".mqtt-panel", "Username (optional)", "user")`);
    await type('[data-e2e="user"]', brokerUser);
    await h(`markInput(".mqtt-panel", "Password (optional)", "password")`);
    await type('[data-e2e="password"]', password);
    // An emptied number field reads 0, so the typed digits may follow a 0.
    assert.equal(Number(await h(`value(".mqtt-panel", "Port")`)), brokerPort);
    assert.equal(await h(`value(".mqtt-panel", "Password (optional)")`), password);
    assert.equal(await h(`value(".mqtt-panel", "Publish Topic")`), topic);
    clientId = await h(`value(".mqtt-panel", "Client ID")`);
    assert.match(clientId, /^zelvorn-[0-9a-f]{8}$/);

    await click(".mqtt-panel .btn-mqtt");
    await waitFor(async () => (await h(`text(".mqtt-panel .status-badge")`)) === "CONNECTED", 10000, "CONNECTED");
    // The broker checks the password: a wrong or missing one is refused.
    await waitFor(
      () => new RegExp(`New client connected from 127\\.0\\.0\\.1:\\d+ as ${clientId} \\([^)]*u'${brokerUser}'\\)`).test(brokerLog),
      10000,
      "the broker to accept the program's client",
    );
    assert.doesNotMatch(brokerLog, /not authori[sz]ed/i);
    assert.equal(await h(`text(".mqtt-panel .btn-mqtt")`), "Disconnect");
    // The line follows the broker's answer, which comes as an event.
    await waitFor(
      async () => (await h(`text(".mqtt-panel__hint")`)) === `Publishing one JSON message per poll to ${topic}.`,
      10000,
      "the publishing line",
    );
    assert.equal(await app.eval(`return [...document.querySelectorAll(".mqtt-panel__fields input")].every((i) => i.disabled);`), true);

    // Look at it: the panel expanded and connected.
    await app.eval(`document.querySelector(".mqtt-panel").scrollIntoView(); return 1;`);
    await app.screenshot("publishing-connected");
  });

  test("polling with logging on gives one row and one message per successful read", async () => {
    await app.presetDialog("save", csvFile);
    assert.equal((await h(`button("⏺ Log to CSV")`)).disabled, false);
    await clickButton("⏺ Log to CSV");
    await waitFor(async () => (await h(`text(".mb-config__log-status")`)) === "Logging to plant-log.csv", 5000, "logging");
    const before = await bothStats();

    firstLogRead = Date.now();
    await click(".btn-start");
    await waitFor(async () => (await h(`text(".polling-indicator")`)) !== null, 5000, "polling");
    await sleep(1800);
    assert.deepEqual(
      await app.invoke("set_server_register", { regType: "holding_registers", address: 1, value: holdingLater }),
      { ok: true, value: null },
    );
    // A short outage of the simulator: failed reads must give no row and no message.
    assert.deepEqual(await app.invoke("stop_modbus_server"), { ok: true, value: null });
    // Watched through the tab bar's status dots: no clicks while reads fail.
    await waitFor(
      () => app.eval(`return [...document.querySelectorAll(".tab-bar__status")].every((d) => d.classList.contains("tab-bar__status--error"));`),
      10000,
      "failed reads of both tables",
    );
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    await sleep(1800);
    await click(".btn-stop");
    const afterStats = await bothStats();
    lastLogRead = Date.now();
    // Rows and messages are sent without waiting; give the last ones a moment.
    await sleep(500);
    await clickButton("■ Stop Logging");
    await waitFor(async () => (await h(`text(".mb-config__log-status")`)) === null, 5000, "logging to stop");
    assert.equal(await h(`text(".mb-config__log-error")`), null, "no logging error");
    assert.equal(await h(`text(".mqtt-panel__error")`), null, "no publishing error");

    const good = [0, 1].map((i) => afterStats[i].rx - before[i].rx);
    const failed = [0, 1].map((i) => afterStats[i].err - before[i].err);
    logged = good[0] + good[1];
    console.log(`# reads while logging: ${good[0]} + ${good[1]} successful, ${failed[0]} + ${failed[1]} failed`);
    assert.ok(good[0] >= 4 && good[1] >= 3, "both tables were polled");
    assert.ok(failed[0] > 0 && failed[1] > 0, "both tables saw the outage");

    // The CSV as Python's csv module reads it.
    const rows = JSON.parse(
      execFileSync(
        "/usr/bin/python3",
        ["-c", "import csv, json, sys\nwith open(sys.argv[1], newline='', encoding='utf-8') as f: print(json.dumps(list(csv.reader(f))))", csvFile],
        { encoding: "utf8" },
      ),
    );
    const raw = fs.readFileSync(csvFile, "utf8");
    assert.ok(!raw.includes("\r") && raw.endsWith("\n"), "lines end with a bare line feed");
    assert.deepEqual(rows[0], [
      "timestamp",
      "Table 1 Temp",
      "Table 1 Addr 1",
      "Table 1 Addr 2",
      "Table 1 Addr 3",
      `Table 2 ${flowAlias}`,
      "Table 2 Addr 11",
      `Table 2 ${indexAlias}`,
      "Table 2 Addr 13",
    ]);
    const data = rows.slice(1);
    assert.equal(data.length, logged, "one row per successful read");
    for (const r of data) {
      assert.match(r[0], timeText);
      const t = Date.parse(r[0]);
      assert.ok(t >= firstLogRead - 1000 && t <= lastLogRead, `row time ${r[0]} within the poll`);
      // Raw words: no formula, no float decoding.
      assert.ok(r[2] === String(holding[1]) || r[2] === String(holdingLater), `holding 1 is ${r[2]}`);
      assert.deepEqual([r[1], r[3], r[4]], [holding[0], holding[2], holding[3]].map(String));
      assert.deepEqual(r.slice(5), input.map(String));
    }
    const seen = new Set(data.map((r) => r[2]));
    assert.ok(seen.has(String(holding[1])) && seen.has(String(holdingLater)), "the changed register shows in later rows");

    // The messages, as the subscriber printed them, one per line.
    const messages = await waitFor(() => {
      const lines = fs.readFileSync(received, "utf8").split("\n").filter((l) => l !== "");
      return lines.length >= logged ? lines : null;
    }, 10000, `${logged} messages`);
    await sleep(300);
    const finalMessages = fs.readFileSync(received, "utf8").split("\n").filter((l) => l !== "");
    assert.equal(finalMessages.length, logged, "one message per successful read");
    assert.equal(messages.length, finalMessages.length);

    const f1 = float32(input[0], input[1]);
    const f2 = float32(input[2], input[3]);
    const memberOrder = [indexAlias, "Temp", "Table 1 Addr 1", "Table 1 Addr 2", "Table 1 Addr 3", flowAlias];
    for (const text of finalMessages) {
      const m = JSON.parse(text);
      assert.deepEqual(Object.keys(m), ["client_id", "timestamp", "registers"]);
      assert.equal(m.client_id, clientId);
      assert.match(m.timestamp, timeText);
      // Member order as sent (a parsed object would put "40001" first anyway).
      const order = [...text.slice(text.indexOf('"registers":')).matchAll(/[{,]("(?:[^"\\]|\\.)*"):/g)].map((x) => JSON.parse(x[1]));
      assert.deepEqual(order, memberOrder);
      assert.ok(!/\s/.test(text.replace(/"(?:[^"\\]|\\.)*"/g, "")), "no blanks between tokens");
      const r = m.registers;
      assert.equal(r.Temp, 123.4, "formula x/10 on the raw 1234");
      assert.ok(r["Table 1 Addr 1"] === holding[1] || r["Table 1 Addr 1"] === holdingLater);
      assert.equal(r["Table 1 Addr 2"], holding[2]);
      assert.equal(r["Table 1 Addr 3"], holding[3]);
      assert.equal(r[flowAlias], f1);
      assert.equal(r[indexAlias], f2);
    }

    // The same reads on both sides: time and the changing value, read by read.
    const fromCsv = data.map((r) => `${r[0]} ${r[2]}`).sort();
    const fromMqtt = finalMessages.map((t) => JSON.parse(t)).map((m) => `${m.timestamp} ${m.registers["Table 1 Addr 1"]}`).sort();
    assert.deepEqual(fromMqtt, fromCsv);
  });

  test("a log file replaced by a folder shows the system's text in the log error line, and rows resume once it is gone", async () => {
    const swapped = path.join(docs, "swapped.csv");
    const lines = () => fs.readFileSync(swapped, "utf8").split("\n").filter((l) => l !== "");
    await app.presetDialog("save", swapped);
    await clickButton("⏺ Log to CSV");
    await waitFor(async () => (await h(`text(".mb-config__log-status")`)) === "Logging to swapped.csv", 5000, "logging");
    await readOnce();
    await waitFor(() => lines().length === 2, 5000, "the first row");
    const [header, first] = lines();

    fs.rmSync(swapped);
    fs.mkdirSync(swapped);
    await readOnce();
    await waitFor(
      async () => (await h(`text(".mb-config__log-error")`)) === "Is a directory (os error 21)",
      5000,
      "the folder's text in the log error line",
    );
    assert.equal(await h(`text(".mb-config__log-status")`), "Logging to swapped.csv", "logging goes on");
    await app.screenshot("log-file-replaced-by-folder");

    fs.rmdirSync(swapped);
    await readOnce();
    await waitFor(() => fs.existsSync(swapped) && lines().length === 2, 5000, "a row in a new file at the path");
    const [newHeader, row] = lines();
    assert.equal(newHeader, header, "the new file starts with the log's header");
    assert.match(row.split(",")[0], timeText);
    assert.notEqual(row, first);
    await clickButton("■ Stop Logging");
    await waitFor(async () => (await h(`text(".mb-config__log-status")`)) === null, 5000, "logging to stop");
  });

  test("the password is in the credential store and in no stored text or project file", async () => {
    assert.deepEqual(await app.invoke("plugin:credentials|get"), { ok: true, value: password });
    const storage = await app.eval(
      `const o = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); o[k] = localStorage.getItem(k); } return o;`,
    );
    assert.ok("modbus-mqtt-config" in storage && "modbus-tabs" in storage);
    const stored = JSON.parse(storage["modbus-mqtt-config"]);
    assert.equal(stored.host, "127.0.0.1");
    assert.equal(stored.port, brokerPort);
    assert.equal(stored.username, brokerUser);
    assert.equal(stored.clientId, clientId);
    assert.ok(!("password" in stored));
    for (const [key, value] of Object.entries(storage)) assert.ok(!value.includes(password), `password in localStorage ${key}`);

    await app.presetDialog("save", projectFile);
    await clickButton("Save As…");
    await waitFor(() => fs.existsSync(projectFile), 10000, "the project file");
    const project = fs.readFileSync(projectFile, "utf8");
    const saved = JSON.parse(project);
    assert.equal(saved.mqtt.host, "127.0.0.1");
    assert.equal(saved.mqtt.username, brokerUser);
    assert.ok(!("password" in saved.mqtt));
    assert.ok(!project.includes(password), "password in the project file");

    // A marker in web storage shows that the search below reaches where the
    // program keeps its storage on disk.
    await app.eval(`localStorage.setItem("e2e-marker", "marker-5b1f3a"); return 1;`);
    await click(".mqtt-panel .btn-mqtt");
    await waitFor(async () => (await h(`text(".mqtt-panel .status-badge")`)) === "OFFLINE", 5000, "OFFLINE");
    await app.stop();
    app = undefined;
    assert.ok(filesHolding(home, "marker-5b1f3a").length > 0, "web storage is kept under HOME");
    assert.deepEqual(filesHolding(home, password), [], "files under HOME holding the password");
  });

  test("at the next start the password comes from the store; one left in storage moves there", async () => {
    const passwordField = async () => {
      await app.eval(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
      return waitFor(async () => {
        const v = await h(`value(".mqtt-panel", "Password (optional)")`);
        return v === "" ? null : v;
      }, 5000, "the password from the store");
    };
    // A check that failed above leaves its program running, which would keep node from exiting.
    await app?.stop();
    app = await startApp();
    await app.eval(pageHelpers);
    assert.equal(await passwordField(), password);
    assert.equal(JSON.parse(await app.eval(`return localStorage.getItem("modbus-mqtt-config");`)).clientId, clientId);

    // An older version kept the password in the stored settings.
    const older = "older-Vn3-w8";
    await app.eval(
      `const s = JSON.parse(localStorage.getItem("modbus-mqtt-config")); s.password = arguments[0];
       localStorage.setItem("modbus-mqtt-config", JSON.stringify(s)); return 1;`,
      older,
    );
    await app.stop();
    app = await startApp();
    await app.eval(pageHelpers);
    assert.equal(await passwordField(), older);
    await waitFor(async () => (await app.invoke("plugin:credentials|get")).value === older, 5000, "the moved password in the store");
    const stored = JSON.parse(await app.eval(`return localStorage.getItem("modbus-mqtt-config");`));
    assert.ok(!("password" in stored), "the next write leaves the password out");
    assert.equal(stored.clientId, clientId);
  });
});
