// What the MQTT panel says about the broker, against a real mosquitto on
// loopback: a port where nothing listens, a wrong password, a broker that
// comes up after the program has connected (the readings it held arrive) and
// one that restarts, a host pasted with a blank, and a connection that stops
// carrying anything for 20 s (every reading made meanwhile arrives). Also the
// hovered Disconnect button, as the web view paints it.
// e2e time limit: 360 s (a run takes up to about 90 s on a busy machine, 20 s of it a broker outage)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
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
    badge() {
      const b = document.querySelector(".mqtt-panel__title .status-badge");
      return { text: b.textContent, cls: b.className, title: b.getAttribute("title") };
    },
    button(label) {
      const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
      if (!b) throw new Error("no button " + label);
      b.click();
      return true;
    },
    pickField(panel, label, option) {
      this.field(panel, label).querySelector(".dropdown-trigger").click();
      const o = [...document.querySelectorAll(".dropdown-menu__option")].find((e) => e.textContent === option);
      if (!o) throw new Error("no option " + option);
      o.click();
      return true;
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
  const waiting = (reason) => ({ text: "WAITING", cls: "status-badge status-badge--connecting", title: reason });
  const accepted = { text: "CONNECTED", cls: "status-badge status-badge--connected", title: null };
  // The badge as the collapsed panel shows it, then the panel opened again.
  async function collapsedBadge() {
    await app.click(".mqtt-panel__title");
    assert.equal(await app.eval(`return document.querySelector(".mqtt-panel__fields") === null;`), true, "collapsed");
    const b = await m("badge()");
    await app.click(".mqtt-panel__title");
    return b;
  }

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
  // A test that failed may have left the client connected, its fields locked.
  async function offline() {
    if ((await m(`text(".mqtt-panel .btn-mqtt")`)) === "Disconnect") await disconnect();
  }
  async function connectTo(port, username = "", pw = "", host = "127.0.0.1") {
    await offline();
    await typeField("Broker Host", host);
    await typeField("Port", String(port));
    await typeField("Username (optional)", username);
    await typeField("Password (optional)", pw);
    await app.click(".mqtt-panel .btn-mqtt");
    // The page's own flag: set once connect_mqtt has answered, whatever the broker says.
    await waitFor(async () => (await m(`text(".mqtt-panel .btn-mqtt")`)) === "Disconnect", 10000, "Disconnect");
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

  // One table polling the program's own simulator, set up once.
  let simPort = null;
  async function tableOnSimulator() {
    if (simPort !== null) return;
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    assert.deepEqual(await app.invoke("set_server_register", { regType: "holding_registers", address: 0, value: 4321 }), { ok: true, value: null });
    await app.click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await m(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    await app.click(".btn-connect");
    await waitFor(async () => (await m(`text(".conn-panel .status-badge")`)) === "ONLINE", 10000, "the table to connect");
  }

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
    // Collapsed, the badge alone must not call it a success.
    assert.deepEqual(await collapsedBadge(), waiting(`Cannot connect to 127.0.0.1:${port}: Connection refused`));

    // The pointer over the button, as a person's mouse.
    await app.eval(`document.querySelector(".mqtt-panel .btn-mqtt--active").scrollIntoView({ block: "center" }); return 1;`);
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
    assert.deepEqual(await m("badge()"), waiting("Connection Refused: not authorised."));
    await disconnect();
    // The right one is accepted.
    await connectTo(port, user, password);
    await waitFor(async () => (await hint()) === publishingLine, 10000, "the publishing line");
    assert.deepEqual(await collapsedBadge(), accepted);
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
    await tableOnSimulator();
    await connectTo(port);
    await waitFor(async () => (await hint())?.startsWith("Waiting for the broker: Cannot connect"), 10000, "the refusal");
    assert.deepEqual(await m("badge()"), waiting(`Cannot connect to 127.0.0.1:${port}: Connection refused`));
    const reads = 5;
    for (let i = 1; i <= reads; i++) {
      await app.click(".btn-read-once");
      await waitFor(async () => (await m("rx()")) === i, 10000, `read ${i}`);
    }

    broker = mosquitto("late", conf);
    await waitFor(async () => (await hint()) === publishingLine, 20000, "the publishing line");
    assert.deepEqual(await m("badge()"), accepted);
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

    // The broker restarts: waiting while it is gone, connected once it is back.
    await stopped(broker);
    await waitFor(async () => (await m("badge()")).text === "WAITING", 10000, "WAITING while the broker is gone");
    const gone = await m("badge()");
    assert.deepEqual(gone, waiting(gone.title));
    assert.match(gone.title, /^(Connection lost: |Cannot connect to 127\.0\.0\.1:\d+: )/);
    assert.equal(await hint(), `Waiting for the broker: ${gone.title}`);
    broker = mosquitto("late", conf);
    await waitFor(async () => (await m("badge()")).text === "CONNECTED", 20000, "CONNECTED once the broker is back");
    assert.deepEqual(await collapsedBadge(), accepted);
    assert.equal(await hint(), publishingLine);
    await disconnect();
    await stopped(broker);
  });

  test("a host pasted with a blank: waiting, with the reason, never connected", async () => {
    const port = await freePort();
    mosquitto("blank", [`listener ${port} 127.0.0.1`, "allow_anonymous true", "persistence false"]);
    await waitFor(() => canConnect(port), 10000, "mosquitto");
    for (const host of [" 127.0.0.1", "127.0.0.1 "]) {
      await connectTo(port, "", "", host);
      const reason = `Cannot resolve "${host}": a host name holds no blanks`;
      await waitFor(async () => (await hint()) === `Waiting for the broker: ${reason}`, 10000, `the reason for [${host}]`);
      // Past the pause after the failure: the retry changes nothing.
      await sleep(3000);
      assert.equal(await hint(), `Waiting for the broker: ${reason}`);
      assert.deepEqual(await collapsedBadge(), waiting(reason));
      await disconnect();
    }
    await typeField("Broker Host", "127.0.0.1");
  });

  test("at QoS 1, the readings made while the connection carried nothing all arrive, once each and in order", async () => {
    const port = await freePort();
    mosquitto("stall", [`listener ${port} 127.0.0.1`, "allow_anonymous true", "persistence false", "log_dest stderr", "log_type all"]);
    await waitFor(() => canConnect(port), 10000, "mosquitto");
    const received = path.join(dir, "stall-received.txt");
    const out = fs.openSync(received, "w");
    children.push(spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(port), "-i", "e2e-stall", "-q", "1", "-t", "zelvorn/data", "-F", "%p"],
      { stdio: ["ignore", out, "ignore"] }));
    fs.closeSync(out);
    await waitFor(() => /Received SUBSCRIBE from e2e-stall/.test(fs.readFileSync(path.join(dir, "stall.log"), "utf8")), 10000, "the subscription");

    // Between the program and the broker: a proxy that can stop carrying
    // bytes either way while both connections stay open.
    const links = [];
    let carrying = true;
    const proxy = net.createServer((from) => {
      const to = net.connect({ host: "127.0.0.1", port });
      for (const [s, other] of [[from, to], [to, from]]) {
        s.on("error", () => {});
        s.on("close", () => other.destroy());
        // Not piped: a pipe resumes its source on its own.
        s.on("data", (d) => other.write(d));
        links.push(s);
        if (!carrying) s.pause();
      }
    });
    await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
    try {
      await tableOnSimulator();
      assert.equal(await m(`set(".mb-config", "Poll Interval (ms)", 100)`), "100");
      await offline();
      await m(`pickField(".mqtt-panel", "QoS", "1 — At least once")`);
      // A row for every reading, with its time: the readings the subscriber must see.
      const csv = path.join(dir, "stall.csv");
      await app.click(".btn-read-once");
      await waitFor(async () => (await m("rx()")) > 0, 10000, "a first read");
      await app.presetDialog("save", csv);
      await m(`button("⏺ Log to CSV")`);
      await waitFor(async () => (await m(`text(".mb-config__log-status")`)) === "Logging to stall.csv", 5000, "logging");

      await connectTo(proxy.address().port);
      await waitFor(async () => (await m("badge()")).text === "CONNECTED", 10000, "CONNECTED");
      await app.click(".btn-start");
      await sleep(3000);
      carrying = false;
      links.forEach((s) => s.pause());
      const readBefore = await m("rx()");
      await sleep(20000);
      // 20 s, and on a slow machine until more readings were made than the
      // back end alone holds for the broker (10 queued, 20 in flight, one
      // call waiting): the rest wait in the page.
      await waitFor(async () => (await m("rx()")) - readBefore >= 150, 60000, "readings beyond what the back end holds");
      carrying = true;
      links.forEach((s) => s.resume());
      await sleep(3000);
      await app.click(".btn-stop");
      await sleep(500);
      await m(`button("■ Stop Logging")`);
      await waitFor(async () => (await m(`text(".mb-config__log-status")`)) === null, 5000, "logging to stop");

      const read = fs.readFileSync(csv, "utf8").split("\n").slice(1).filter((l) => l !== "").map((l) => l.split(",")[0]);
      // Everything the back end still held goes out once the bytes flow again.
      const seen = () => fs.readFileSync(received, "utf8").split("\n").filter((l) => l !== "").map((l) => JSON.parse(l).timestamp);
      let last = -1;
      await waitFor(async () => {
        await sleep(1000);
        const n = seen().length;
        const still = n === last;
        last = n;
        return still;
      }, 30000, "the subscriber to have everything");
      const all = seen();
      const got = new Set(all);
      const missing = read.filter((t) => !got.has(t));
      const line = await m(`text(".mqtt-panel__hint--unpublished")`);
      console.log(`# ${read.length} readings, ${all.length} messages at the subscriber, ${missing.length} missing; the panel: ${line}`);
      assert.deepEqual(missing, [], "every reading reached the broker");
      assert.equal(line, null, "nothing left unpublished");
      assert.deepEqual(all, read, "every reading once, in the order read");

      await disconnect();
      assert.equal(await app.eval(`return document.querySelector(".mqtt-panel__hint--unpublished");`), null, "gone with Disconnect");
    } finally {
      links.forEach((s) => s.destroy());
      proxy.close();
    }
  });
});
