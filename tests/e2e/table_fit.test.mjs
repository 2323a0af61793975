// The register table in the real web view at the window's full and smallest
// sizes: every Value, Hex, Binary and Formula text of each of the 28 formats
// fits its cell, and an editor open in a long table survives being scrolled away.
// e2e time limit: 420 s (a run takes up to about 94 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { freePort, freshPage, startApp, waitFor, fieldHelpers } from "./lib/app.mjs";

// Big-endian byte images of the widest texts of each kind of value.
function f32(v) {
  const d = new DataView(new ArrayBuffer(4));
  d.setFloat32(0, v);
  return [...new Uint8Array(d.buffer)];
}
function f64(v) {
  const d = new DataView(new ArrayBuffer(8));
  d.setFloat64(0, v);
  return [...new Uint8Array(d.buffer)];
}
const int32 = [[0x80, 0, 0, 0], [0xff, 0xff, 0xff, 0xff], [0x7f, 0xff, 0xff, 0xff], [0, 0, 0, 1]];
const int64 = [
  [0x80, 0, 0, 0, 0, 0, 0, 0],
  [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  [0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  [0, 0, 0, 0, 0, 0, 0, 1],
];
const kinds = {
  // -123456700000000000000, -3.402823e+38, -0.000001234567, -1.401298e-45
  float: [f32(-1.234567e20), f32(-3.4028235e38), f32(-1.234567e-6), f32(-1e-45)],
  // -0.00000123456789012345, -123456789012345000000, -1.79769313486231e+308, -4.94065645841247e-324
  double: [f64(-1.23456789012345e-6), f64(-1.23456789012345e20), f64(-1.79769313486231e308), f64(-5e-324)],
};

// The 28 formats: label in the format list, byte images, whether bytes and
// registers are swapped, and the length of the widest Value text.
const orders32 = [["AB CD", false, false], ["CD AB", false, true], ["BA DC", true, false], ["DC BA", true, true]];
const orders64 = [["AB CD EF GH", false, false], ["GH EF CD AB", false, true], ["BA DC FE HG", true, false], ["HG FE DC BA", true, true]];
const plain16 = [0x8000, 0xffff, 0x7fff, 0, 1, 0x5a5a, 0x8001, 0xfffe, 0x8000, 0xffff, 0x7fff, 0, 1, 0xa5a5, 0x8001, 0xfffe];
const modes = [
  ["Signed", null, false, false, 6],
  ["Unsigned", null, false, false, 5],
  ["Hex", null, false, false, 6],
  ["Binary", null, false, false, 19],
  ...orders32.flatMap(([o, b, w]) => [
    [`Int32 ${o}`, int32, b, w, 11],
    [`UInt32 ${o}`, int32, b, w, 10],
    [`Float ${o}`, kinds.float, b, w, 22],
  ]),
  ...orders64.flatMap(([o, b, w]) => [
    [`Int64 ${o}`, int64, b, w, 20],
    [`UInt64 ${o}`, int64, b, w, 20],
    [`Double ${o}`, kinds.double, b, w, 23],
  ]),
];

// The 16 registers that show the byte images in a format of this byte and word order.
function registersFor(images, byteSwap, wordSwap) {
  if (!images) return plain16;
  const regs = [];
  while (regs.length < 16) {
    for (const bytes of images) {
      const pairs = [];
      for (let i = 0; i < bytes.length; i += 2) pairs.push([bytes[i], bytes[i + 1]]);
      if (wordSwap) pairs.reverse();
      for (const [a, b] of pairs) regs.push(byteSwap ? (b << 8) | a : (a << 8) | b);
    }
  }
  return regs.slice(0, 16);
}

const helpers = `
  window.__fit = {
    ${fieldHelpers}
    stats() {
      const [tx, rx, err] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));
      return { tx, rx, err };
    },
    // Every Value, Hex, Binary and Formula cell whose text does not fit, the
    // cell itself or the label inside it.
    clipped() {
      const out = [];
      for (const tr of document.querySelectorAll(".app__main .reg-table tbody tr[data-row]")) {
        for (const cls of ["col-value", "col-hex", "col-bin", "col-formula"]) {
          const td = tr.querySelector("." + cls);
          if (!td) continue;
          for (const el of [td, ...td.children]) {
            if (el.scrollWidth > el.clientWidth)
              out.push({ cls, text: td.textContent, over: el.scrollWidth - el.clientWidth, el: el.tagName });
          }
        }
      }
      return out;
    },
    column(cls) {
      return [...document.querySelectorAll(".app__main .reg-table tbody tr[data-row] ." + cls)].map((e) => e.textContent);
    },
  };
  return true;`;

describe("register table cells hold their whole text", () => {
  let app;
  let simPort;
  const h = (expr) => app.eval(`return window.__fit.${expr};`);

  async function click(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  async function readOnce() {
    const before = (await h("stats()")).rx;
    await click(".btn-read-once");
    await waitFor(async () => (await h("stats()")).rx === before + 1, 10000, "the read to be filed");
  }

  // A screenshot shows what has been painted: let the page paint the latest reading first.
  async function painted() {
    await app.webdriver("POST", "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
      args: [],
    });
  }

  async function formula(row, text) {
    await click(`.app__main .reg-table tbody tr:nth-child(${row}) .formula-label`);
    await app.typeInto(".app__main .formula-input", `${text}\uE007`);
    await waitFor(async () => !(await app.eval(`return !!document.querySelector(".app__main .formula-input")`)), 5000, "the formula editor to close");
  }

  before(async () => {
    app = await startApp();
    await freshPage(app);
    await app.eval(helpers);
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await h(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    assert.equal(await h(`set(".mb-config", "Quantity", 16)`), "16");
    await click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
  });

  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.stop();
  });

  test("every format at 1440 x 1040 and at 1100 x 750", async () => {
    await readOnce();
    // A result of the widest kind, the prompt, and an invalid formula.
    await formula(1, "x*0-1.2345678901234567*10^300");
    // row 9 is address 8 in the starting 16-bit format
    await formula(9, "x+");
    const seen = [];
    for (const [width, height, shot] of [[1440, 1040, "Double AB CD EF GH"], [1100, 750, "UInt64 HG FE DC BA"]]) {
      await app.resize(width, height);
      for (const [label, images, byteSwap, wordSwap, widest] of modes) {
        const regs = registersFor(images, byteSwap, wordSwap);
        for (let address = 0; address < regs.length; address++) {
          const r = await app.invoke("set_server_register", { regType: "holding_registers", address, value: regs[address] });
          assert.equal(r.ok, true, r.error);
        }
        await app.eval(`window.__fit.pickIn(document.querySelector(".display-mode-select"), ${JSON.stringify(label)})`);
        await readOnce();
        const values = await h(`column("col-value")`);
        assert.equal(Math.max(...values.map((v) => v.length)), widest, `${label}: widest value among ${values.join(", ")}`);
        const formulas = await h(`column("col-formula")`);
        assert.equal(formulas[0].length, 24, `${label}: formula result ${formulas[0]}`);
        assert.ok(formulas.includes("Click to set formula") && formulas.includes("Invalid"), `${label}: ${formulas}`);
        // One line per format and column: the most pixels any of its texts lacks.
        const worst = new Map();
        for (const c of await h("clipped()")) worst.set(c.cls, Math.max(worst.get(c.cls) ?? 0, c.over));
        for (const [cls, over] of worst) seen.push(`${width}x${height} ${label} ${cls} ${over}px`);
        if (label === shot) {
          // The table is wider than the window here: it scrolls sideways instead.
          const scroll = await app.eval(`const s = document.querySelector(".app__main .reg-table-scroll"); return [s.scrollWidth, s.clientWidth];`);
          assert.ok(scroll[0] > scroll[1], `the table scrolls sideways (${scroll})`);
          await painted();
          await app.screenshot(`table-fit-${width}x${height}`);
          await app.eval(`document.querySelector(".app__main .reg-table-scroll").scrollLeft = 1e6; return true;`);
          await painted();
          await app.screenshot(`table-fit-${width}x${height}-right`);
          await app.eval(`document.querySelector(".app__main .reg-table-scroll").scrollLeft = 0; return true;`);
        }
      }
    }
    assert.deepEqual(seen, []);

    // Enough rows for both scroll bars, in both themes: where they meet is drawn in the theme's colours.
    assert.equal(await h(`set(".mb-config", "Quantity", 60)`), "60");
    await app.eval(`window.__fit.pickIn(document.querySelector(".display-mode-select"), "Binary")`);
    await readOnce();
    for (const theme of ["dark", "light"]) {
      if (theme === "light") await click(".btn-theme-toggle");
      await waitFor(async () => (await app.eval(`return document.documentElement.dataset.theme`)) === theme, 5000, theme);
      await painted();
      await app.screenshot(`table-fit-1100x750-${theme}`);
    }
  });
});

describe("an open editor in a long table", () => {
  let app;
  let simPort;
  const h = (expr) => app.eval(`return window.__fit.${expr};`);

  async function click(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    await app.webdriver("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  before(async () => {
    app = await startApp();
    // The marker tells the new document from the old one, which may still answer for a moment.
    await app.eval(`window.__old = 1; setTimeout(() => { localStorage.clear(); location.reload(); }, 0); return true;`);
    await waitFor(
      () => app.eval(`return window.__old === undefined && document.readyState === "complete" && !!document.querySelector(".btn-connect")`),
      15000,
      "the page to load again",
    );
    await app.eval(helpers);
    simPort = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port: simPort }), { ok: true, value: null });
    await click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await h(`set(".conn-panel", "Port", ${simPort})`), String(simPort));
    await app.eval(`window.__fit.pickIn(window.__fit.field(".mb-config", "Function Code").querySelector(".dropdown-trigger"), "FC01 — Read Coils")`);
    assert.equal(await h(`set(".mb-config", "Quantity", 2000)`), "2000");
    await click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
    const before = (await h("stats()")).rx;
    await click(".btn-read-once");
    await waitFor(async () => (await h("stats()")).rx === before + 1, 10000, "the read to be filed");
  });

  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.stop();
  });

  for (const [what, map, cell, input, text] of [
    ["alias", "aliases", ".alias-label", ".alias-input", "typed-not-committed"],
    ["formula", "formulas", ".formula-label", ".formula-input", "x*7"],
  ]) {
    test(`a typed ${what} scrolled away and back is kept`, async () => {
      const firstRow = `.app__main .reg-table tbody tr[data-row]:nth-child(1)`;
      assert.deepEqual(await app.eval(`return document.querySelector("${firstRow} .col-addr").textContent`), "0");
      await click(`${firstRow} ${cell}`);
      await app.typeInto(`.app__main ${input}`, text);
      const scroll = (top) =>
        app.eval(`const s = document.querySelector(".app__main .reg-table-scroll"); s.scrollTop = ${top}; return s.scrollTop;`);
      const drawn = () => app.eval(`return [...document.querySelectorAll(".app__main .reg-table tbody tr[data-row] .col-addr")].map((e) => Number(e.textContent));`);
      assert.ok((await scroll(1e9)) > 0);
      await waitFor(async () => !(await drawn()).includes(0), 5000, "the first row to leave the drawing");
      await scroll(0);
      await waitFor(async () => (await drawn()).includes(0), 5000, "the first row to be drawn again");
      const stored = await app.eval(`const t = JSON.parse(localStorage.getItem("modbus-tabs"))[0]; return t.display.${map};`);
      assert.deepEqual(stored, { 0: text });
      if (what === "alias") assert.equal(await app.eval(`return document.querySelector("${firstRow} .alias-label").textContent`), text);
      else assert.equal(await app.eval(`return document.querySelector("${firstRow} .formula-label").title`), text);
    });
  }
});
