// Widgets as a person sees them in the real web view: locked connection
// fields fade, the shared-port notice's ⓘ draws as a glyph, the display-format
// menu's right edge meets its trigger's, and the simulator's start address
// shows the page it holds once typed (real X typing).
// e2e time limit: 240 s (a run takes up to about 50 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freePort, freshPage, sleep, startApp, waitFor } from "./lib/app.mjs";
import { readPng } from "./lib/png.mjs";

describe("widgets in the web view", () => {
  let app;
  const painted = async () => {
    await sleep(300); // transitions
    await app.webdriver("POST", "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
      args: [],
    });
  };
  const view = (name) =>
    app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === arguments[0]).click(); return 1;`, name);

  before(async () => {
    app = await startApp();
    await freshPage(app);
    await app.eval(`window.__w = { ${fieldHelpers} }; return true;`);
  });
  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.eval("localStorage.clear(); return 1;").catch(() => {});
    await app?.stop();
  });

  test("Host, Port and Timeout fade and refuse the pointer while the tab is connected", async (t) => {
    const port = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port }), { ok: true, value: null });
    await app.eval(`[...document.querySelectorAll(".conn-panel__mode-toggle .mode-tab")].find((b) => b.textContent === "TCP/IP").click(); return 1;`);
    await app.eval(`return window.__w.set(".conn-panel", "Port", ${port})`);
    const looks = () =>
      app.eval(`return ["Host / IP Address", "Port", "Timeout (ms)"].map((l) => {
        const e = window.__w.field(".conn-panel", l).querySelector("input");
        const s = getComputedStyle(e);
        return [l, e.disabled, s.opacity, s.cursor];
      });`);
    const editable = await looks();
    await app.click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
    await painted();
    const locked = await looks();
    t.diagnostic(`editable ${JSON.stringify(editable)}; connected ${JSON.stringify(locked)}`);
    for (const [label, disabled, opacity] of editable) assert.deepEqual([label, disabled, opacity], [label, false, "1"]);
    for (const [label, disabled, opacity, cursor] of locked) assert.deepEqual([label, disabled, opacity, cursor], [label, true, "0.45", "not-allowed"]);
    await app.screenshot("locked-connection-fields");
    await app.click(".btn-disconnect");
    assert.deepEqual(await app.invoke("stop_modbus_server"), { ok: true, value: null });
  });

  test("the shared-port notice's ⓘ is a glyph, not the missing-glyph box", async (t) => {
    const listed = await app.invoke("list_serial_ports");
    const port = listed.ok && listed.value.length > 0 ? listed.value[0] : "/dev/ttyZV0";
    const tab = (name) => ({
      name,
      connection: {
        mode: "rtu",
        serial: { port, baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
        tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 1000 },
      },
      modbus: { slave_id: 1, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 },
      display: { mode: "unsigned", formatOverrides: {}, aliases: {}, formulas: {} },
    });
    await app.eval(`window.__old = 1; localStorage.setItem("modbus-tabs", arguments[0]); setTimeout(() => location.reload(), 0); return 1;`, JSON.stringify([tab("A"), tab("B")]));
    await waitFor(() => app.eval(`return window.__old === undefined && !!document.querySelector(".conn-panel__notice")`), 15000, "the notice");
    // The same text beside it with a character no font has: the box that a missing ⓘ would be.
    const boxes = await app.eval(`
      const notice = document.querySelector(".conn-panel__notice");
      const probe = document.createElement("span");
      probe.textContent = "\\u0378";
      notice.append(probe);
      const glyph = (node, at) => { const r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + 1); const b = r.getBoundingClientRect(); return { x: b.x, y: b.y, width: b.width, height: b.height }; };
      return { text: notice.textContent, info: glyph(notice.firstChild, 0), missing: glyph(probe.firstChild, 0), scale: devicePixelRatio };`);
    assert.ok(boxes.text.startsWith("ⓘ "), boxes.text);
    await painted();
    const png = readPng(await app.screenshot("shared-port-notice"));
    const crop = (b) => {
      const rows = [];
      for (let y = Math.floor(b.y * boxes.scale); y < Math.ceil((b.y + b.height) * boxes.scale); y++) {
        const row = [];
        for (let x = Math.floor(b.x * boxes.scale); x < Math.ceil((b.x + b.width) * boxes.scale); x++) row.push(png.at(x, y).reduce((a, v) => a + v, 0) / 3);
        rows.push(row);
      }
      return rows;
    };
    const info = crop(boxes.info);
    const missing = crop(boxes.missing);
    // The mean difference of the two pictures, over what they share.
    let sum = 0;
    let n = 0;
    for (let y = 0; y < Math.min(info.length, missing.length); y++)
      for (let x = 0; x < Math.min(info[y].length, missing[y].length); x++, n++) sum += Math.abs(info[y][x] - missing[y][x]);
    const difference = sum / Math.max(1, n);
    const ink = (rows) => rows.flat().filter((v) => Math.abs(v - rows[0][0]) > 40).length;
    t.diagnostic(`ⓘ ${boxes.info.width.toFixed(1)} px wide, ${ink(info)} inked pixels; missing-glyph box ${boxes.missing.width.toFixed(1)} px, ${ink(missing)} inked; mean difference ${difference.toFixed(1)}`);
    assert.ok(ink(missing) > 0, "the missing-glyph box is drawn, so the comparison means something");
    assert.ok(ink(info) > 0, "the ⓘ is drawn");
    assert.ok(boxes.info.width !== boxes.missing.width || difference > 8, `ⓘ looks like the missing-glyph box (mean difference ${difference.toFixed(1)})`);
    await freshPage(app);
    await app.eval(`window.__w = { ${fieldHelpers} }; return true;`);
  });

  test("the display-format menu near the right edge ends where its trigger ends", async (t) => {
    await view("Client");
    const trigger = `document.querySelector(".display-mode-select")`;
    await app.click(".display-mode-select");
    await waitFor(() => app.eval(`return !!document.querySelector(".dropdown-menu")`), 5000, "the menu");
    await painted();
    const m = await app.eval(`const t = ${trigger}.getBoundingClientRect(); const m = document.querySelector(".dropdown-menu");
      const r = m.getBoundingClientRect();
      return { triggerLeft: t.left, triggerRight: t.right, menuLeft: r.left, menuRight: r.right, menuWidth: r.width, window: innerWidth,
        scrollBar: m.offsetWidth - m.clientWidth - 2 };`);
    t.diagnostic(`menu right - trigger right: ${m.menuRight - m.triggerRight} px (${JSON.stringify(m)})`);
    assert.ok(m.triggerLeft + m.menuWidth > m.window - 8, `the menu is wider than the room right of its trigger: ${JSON.stringify(m)}`);
    assert.ok(m.scrollBar > 0, "the menu's list scrolls");
    assert.ok(Math.abs(m.menuRight - Math.min(m.triggerRight, m.window - 8)) < 0.5, `right edges: menu ${m.menuRight}, trigger ${m.triggerRight}`);
    await app.screenshot("display-format-menu");
    await app.click(".display-mode-select");
  });

  test("the simulator's start address keeps what is typed and shows the page start once committed", async (t) => {
    await view("Server");
    const look = () =>
      app.eval(`const e = document.querySelector("#server-addr");
        return [e.value, document.querySelector(".server-reg-row .server-reg-addr")?.textContent ?? null, document.activeElement === e];`);
    await waitFor(async () => (await look())[1] === "0", 10000, "the simulator's rows");
    const seen = [];
    for (const [typed, first, commit] of [
      ["70000", "65504", "Return"],
      ["-40", "0", "Tab"],
      ["1e3", "1000", "Return"],
      ["12.7", "12", "Tab"],
    ]) {
      await app.click("#server-addr");
      app.xkey("ctrl+a");
      app.xtype(typed);
      // The keys reach the page a moment after xdotool sent them.
      await waitFor(async () => (await look())[0] === typed, 5000, `${typed} in the field`).catch(() => {});
      const typing = await look();
      app.xkey(commit);
      await sleep(200);
      const committed = await look();
      seen.push({ typed, typing, [commit]: committed });
      assert.deepEqual(typing, [typed, first, true], `while typing ${typed}`);
      assert.deepEqual(committed.slice(0, 2), [first, first], `after ${commit} on ${typed}`);
    }
    t.diagnostic(JSON.stringify(seen));
    await view("Client");
  });
});
