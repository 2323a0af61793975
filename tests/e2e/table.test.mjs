// The register table and the combined chart in the real program, filled with
// live values that the program's own simulator serves on loopback.
// e2e time limit: 180 s (a run takes up to about 39 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { freePort, startApp, waitFor, fieldHelpers } from "./lib/app.mjs";

const helpers = `
  window.__rt = {
    ${fieldHelpers}
    column(cls) {
      return [...document.querySelectorAll(".app__main .reg-table tbody tr")].map((tr) => tr.querySelector("." + cls).textContent);
    },
    texts(css) {
      return [...document.querySelectorAll(css)].map((e) => e.textContent);
    },
    stats() {
      const [tx, rx, err] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));
      return { tx, rx, err };
    },
  };
  return true;`;

describe("register table and charts with live values", () => {
  let app;
  let simPort;
  const h = (expr, ...args) => app.eval(`return window.__rt.${expr};`, ...args);

  async function click(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  async function setRegisters(values) {
    for (const [address, value] of values) {
      const r = await app.invoke("set_server_register", { regType: "holding_registers", address, value });
      assert.equal(r.ok, true, r.error);
    }
  }

  async function readOnce() {
    const before = (await h("stats()")).rx;
    await click(".btn-read-once");
    await waitFor(async () => (await h("stats()")).rx === before + 1, 10000, "the read to be filed");
  }

  before(async () => {
    app = await startApp();
    // Earlier files of the same run leave their tables in local storage: start from one new table.
    await app.eval(`setTimeout(() => { localStorage.clear(); location.reload(); }, 0); return true;`);
    await waitFor(
      () => app.eval(`return document.readyState === "complete" && !!document.querySelector(".btn-connect") && !window.__rt`),
      15000,
      "the page to load again",
    );
    await waitFor(async () => (await app.eval(`return document.querySelectorAll(".tab-bar__tab").length`)) === 1, 5000, "one table");
    await app.eval(helpers);
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    // 0-1: 1.0 as a float; 2-3: pi as a float; 4-7: the largest signed 64-bit integer; 8, 9: plain values
    await setRegisters([
      [0, 0x3f80], [1, 0x0000], [2, 0x4049], [3, 0x0fdb],
      [4, 0x7fff], [5, 0xffff], [6, 0xffff], [7, 0xffff],
      [8, 1000], [9, 65535],
    ]);
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await h(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    await click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
  });

  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.stop();
  });

  test("decodes per-register formats, keeps 64-bit values exact and evaluates a formula", async () => {
    await readOnce();
    assert.deepEqual(await h(`column("col-value")`), ["16256", "0", "16457", "4059", "32767", "65535", "65535", "65535", "1000", "65535"]);

    // per-register formats, chosen in the rows' own format lists
    await app.eval(`window.__rt.pickIn(document.querySelectorAll(".row-format-select")[0], "Float AB CD")`);
    await app.eval(`window.__rt.pickIn(document.querySelectorAll(".row-format-select")[1], "Float AB CD")`);
    await app.eval(`window.__rt.pickIn(document.querySelectorAll(".row-format-select")[2], "Int64 AB CD EF GH")`);
    await app.eval(`window.__rt.pickIn(document.querySelectorAll(".row-format-select")[3], "Signed")`);
    assert.deepEqual(await h(`column("col-addr")`), ["0-1", "2-3", "4-7", "8", "9"]);
    assert.deepEqual(await h(`column("col-value")`), ["1", "3.141593", "9223372036854775807", "1000", "65535"]);
    assert.deepEqual(await h(`column("col-hex")`), ["0x3F800000", "0x40490FDB", "0x7FFFFFFFFFFFFFFF", "0x03E8", "0xFFFF"]);

    // a formula typed with real keys on the pi group: x*100
    await click(".app__main .reg-table tbody tr:nth-child(2) .formula-label");
    await app.typeInto(".app__main .formula-input", "x*100\uE007");
    await waitFor(async () => (await h(`column("col-formula")`))[1] === "314.1593", 5000, "the formula result");
    // an alias, committed with Enter
    await click(".app__main .reg-table tbody tr:nth-child(3) .alias-label");
    await app.typeInto(".app__main .alias-input", "  energy counter \uE007");
    await waitFor(async () => (await h(`column("col-alias")`))[2] === "energy counter", 5000, "the alias");

    // the global format changes the groups that have no format of their own
    await app.eval(`window.__rt.pickIn(document.querySelector(".display-mode-select"), "Hex")`);
    assert.deepEqual(await h(`column("col-value")`), ["1", "3.141593", "9223372036854775807", "1000", "0xFFFF"]);
    const footer = await app.eval(`return document.querySelector(".reg-table__footer").textContent`);
    assert.match(footer, /^10 registersMin: 0x0001Max: 0x0000Sum: 0x/);
    await app.screenshot("register-table");
  });

  test("draws the combined chart over several live readings", async () => {
    for (let k = 1; k <= 5; k++) {
      await setRegisters([[8, 1000 + 150 * k], [9, 500 * k]]);
      await readOnce();
    }
    await click(".display-mode-tabs .mode-tab:nth-child(2)");
    assert.equal((await h(`texts(".chart-card")`)).length, 10);
    await click(".chart-mode-toggle .chart-mode-btn:nth-child(2)");
    const chips = await h(`texts(".legend-chip__label")`);
    assert.equal(chips.length, 10);
    assert.equal(chips[4], "energy counter");
    assert.equal(chips[9], "400009");
    assert.equal((await h(`texts(".legend-chip--active")`)).length, 8);
    assert.equal(await app.eval(`return document.querySelectorAll(".legend-chip")[8].disabled`), true);
    assert.equal((await h(`texts(".combined-line")`)).length, 8);

    // keep address 4 of the first eight, then add 8 and 9
    for (const i of [0, 1, 2, 3, 5, 6, 7]) await click(`.legend-chip:nth-child(${i + 1})`);
    await click(".legend-chip:nth-child(9)");
    await click(".legend-chip:nth-child(10)");
    assert.deepEqual(await h(`texts(".legend-chip--active .legend-chip__label")`), ["energy counter", "400008", "400009"]);

    // hover the newest reading: the tooltip lists each selected series' value there
    await app.eval(`const svg = document.querySelector(".combined-chart .spark-svg");
      const r = svg.getBoundingClientRect();
      svg.dispatchEvent(new MouseEvent("mousemove", { clientX: r.right - 13, clientY: r.top + 100, bubbles: true }));`);
    await waitFor(async () => (await h(`texts(".combined-tooltip__value")`)).length === 3, 5000, "the tooltip");
    assert.deepEqual(await h(`texts(".combined-tooltip__value")`), ["32767", "1750", "2500"]);
    await app.screenshot("combined-chart");
  });
});
