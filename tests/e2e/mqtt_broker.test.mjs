// What the MQTT panel says about the broker, against a real mosquitto on
// loopback: a port where nothing listens, a wrong password, and a broker that
// comes up after the program has connected (the readings it held arrive).
// Also the hovered Disconnect button, as the web view paints it.
// e2e time limit: 240 s (a run takes up to about 45 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { canConnect, fieldHelpers, freePort, sleep, startApp, waitFor } from "./lib/app.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const BACKSPACE = "\uE003";
const publishingLine = "Publishing one JSON message per poll to zelvorn/data.";

const helpers = `
  window.__m = {
    ${fieldHelpers}
    text(css) {
      const e = document.querySelector(css);
      return e ? e.textContent : null;
    },
    mark(panel, label, name) {
      document.querySelectorAll('[data-e2e="' + name + '"]').forEach((e) => e.removeAttribute("data-e2e"));
      this.field(panel, label).querySelector("input").setAttribute("data-e2e", name);
      return true;
    },
    value(panel, label) {
      return this.field(panel, label).querySelector("input").value;
    },
    rx() {
      return Number(document.querySelectorAll(".mb-config__stats .stat__value")[1].textContent);
    },
  };
  return true;`;

describe("the MQTT panel tells the truth about the broker", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-e2e-broker-"));
  const user = "plant";
  const password = "Hv4-broker_e2e";
  const children = [];
  let app;

  const m = (expr) => app.eval(`return window.__m.${expr};`);
  const hint = () => m(`text(".mqtt-panel__hint")`);
  const badge = () => m(`text(".mqtt-panel .status-badge")`);

  async function type(css, text) {
    const id = await app.find(css);
    await app.webdriver("POST", `/element/${id}/value`, { text });
  }
  async function typeField(label, text) {
    await m(`mark(".mqtt-panel", ${JSON.stringify(label)}, "f")`);
    const old = await m(`value(".mqtt-panel", ${JSON.stringify(label)})`);
    if (old === "" && text === "") return;
    await type('[data-e2e="f"]', BACKSPACE.repeat(old.length) + text);
    // A number field may read the typed digits behind the 0 of an emptied field.
    const same = (v) => (label === "Port" ? Number(v) === Number(text) : v === String(text));
    await waitFor(async () => same(await m(`value(".mqtt-panel", ${JSON.stringify(label)})`)), 5000, label);
  }
  async function connectTo(port, username = "", pw = "") {
    await typeField("Broker Host", "127.0.0.1");
    await typeField("Port", String(port));
    await typeField("Username (optional)", username);
    await typeField("Password (optional)", pw);
    await app.click(".mqtt-panel .btn-mqtt");
    await waitFor(async () => (await badge()) === "CONNECTED", 10000, "CONNECTED");
  }
  async function disconnect() {
    await app.click(".mqtt-panel .btn-mqtt");
    await waitFor(async () => (await badge()) === "OFFLINE", 10000, "OFFLINE");
  }
  function mosquitto(name, lines) {
    const conf = path.join(dir, `${name}.conf`);
    fs.writeFileSync(conf, lines.join("\n") + "\n");
    fs.chmodSync(conf, 0o644);
    const child = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "ignore", fs.openSync(path.join(dir, `${name}.log`), "a")] });
    children.push(child);
    return child;
  }
  const stopped = (child) =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once("exit", resolve);
      child.kill("SIGTERM");
    });

  before(async () => {
    // The broker runs as user mosquitto: it must read, and write its database, here.
    fs.chmodSync(dir, 0o777);
    const old = await startApp();
    await old.eval("localStorage.clear(); return 1;");
    await old.stop();
    app = await startApp();
    await app.eval(helpers);
    await app.click(".mqtt-panel__title");
  });

  after(async () => {
    await app?.stop();
    await Promise.all(children.map(stopped));
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test("a port where nothing listens: the refusal instead of the publishing line; the hovered Disconnect stays readable", async () => {
    const port = await freePort();
    await connectTo(port);
    const expected = `Waiting for the broker: Cannot connect to 127.0.0.1:${port}: Connection refused`;
    await waitFor(async () => (await hint()) === expected, 10000, "the refusal in the hint");
    assert.equal(await app.eval(`return document.body.textContent.includes(${JSON.stringify(publishingLine)});`), false);

    // The pointer over the button, as a person's mouse.
    const id = await app.find(".mqtt-panel .btn-mqtt--active");
    await app.webdriver("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 }] }],
    });
    const look = () =>
      app.eval(`const b = document.querySelector(".mqtt-panel .btn-mqtt--active"); const s = getComputedStyle(b);
        return { hovered: b.matches(":hover"), background: s.backgroundColor, color: s.color, text: b.textContent };`);
    // The background eases over 0.15 s: wait for where it settles.
    await waitFor(async () => (await look()).background === "rgb(194, 71, 71)", 5000, "the hover colour").catch(() => {});
    assert.deepEqual(await look(), { hovered: true, background: "rgb(194, 71, 71)", color: "rgb(0, 0, 0)", text: "Disconnect" });
    await app.screenshot("mqtt-disconnect-hovered");
    await app.webdriver("DELETE", "/actions");
    await disconnect();
  });

  test("a wrong password: the broker's refusal", async () => {
    const passwd = path.join(dir, "passwd");
    execFileSync("mosquitto_passwd", ["-c", "-b", passwd, user, password], { stdio: "ignore" });
    fs.chmodSync(passwd, 0o644);
    const port = await freePort();
    mosquitto("auth", [`listener ${port} 127.0.0.1`, "allow_anonymous false", `password_file ${passwd}`, "persistence false"]);
    await waitFor(() => canConnect(port), 10000, "mosquitto");

    await connectTo(port, user, "not-the-password");
    await waitFor(async () => (await hint()) === "Waiting for the broker: Connection Refused: not authorised.", 10000, "the refusal");
    await disconnect();
    // The right one is accepted.
    await connectTo(port, user, password);
    await waitFor(async () => (await hint()) === publishingLine, 10000, "the publishing line");
    await disconnect();
    await typeField("Username (optional)", "");
    await typeField("Password (optional)", "");
  });

  test("a broker that comes up later gets the readings held meanwhile", async () => {
    const port = await freePort();
    // A lasting subscription, made once and kept in the broker's database
    // while it is down, so no message can pass before anyone listens.
    const conf = [`listener ${port} 127.0.0.1`, "allow_anonymous true", "persistence true", `persistence_location ${dir}/`,
      "queue_qos0_messages true"];
    let broker = mosquitto("late", conf);
    await waitFor(() => canConnect(port), 10000, "mosquitto");
    const received = path.join(dir, "received.txt");
    const subscribe = () => {
      const out = fs.openSync(received, "a");
      const sub = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(port), "-i", "e2e-late", "-c", "-q", "1", "-t", "zelvorn/data", "-F", "%p"],
        { stdio: ["ignore", out, "ignore"] });
      fs.closeSync(out);
      children.push(sub);
      return sub;
    };
    let sub = subscribe();
    await sleep(500);
    await stopped(sub);
    await stopped(broker);
    await waitFor(async () => !(await canConnect(port)), 10000, "the broker to stop");

    // Readings while nothing listens on the port.
    const simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("set_server_register", { regType: "holding_registers", address: 0, value: 4321 }), { ok: true, value: null });
    await app.click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await m(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    await app.click(".btn-connect");
    await waitFor(async () => (await m(`text(".conn-panel .status-badge")`)) === "ONLINE", 10000, "the table to connect");

    await connectTo(port);
    await waitFor(async () => (await hint())?.startsWith("Waiting for the broker: Cannot connect"), 10000, "the refusal");
    const reads = 5;
    for (let i = 1; i <= reads; i++) {
      await app.click(".btn-read-once");
      await waitFor(async () => (await m("rx()")) === i, 10000, `read ${i}`);
    }

    broker = mosquitto("late", conf);
    await waitFor(async () => (await hint()) === publishingLine, 20000, "the publishing line");
    sub = subscribe();
    const lines = await waitFor(() => {
      const l = fs.readFileSync(received, "utf8").split("\n").filter((x) => x !== "");
      return l.length >= reads ? l : null;
    }, 15000, `${reads} messages`);
    await sleep(500);
    assert.equal(fs.readFileSync(received, "utf8").split("\n").filter((x) => x !== "").length, reads);
    const clientId = await m(`value(".mqtt-panel", "Client ID")`);
    const times = lines.map((l) => JSON.parse(l)).map((msg) => {
      assert.equal(msg.client_id, clientId);
      assert.equal(msg.registers["Addr 0"], 4321);
      return Date.parse(msg.timestamp);
    });
    assert.deepEqual([...times].sort((a, b) => a - b), times, "in the order read");
    assert.equal(new Set(times).size, reads, "every reading once");
    await disconnect();
  });
});
