// Small things a person sees in the real web view: texts that a double-click
// must not select, how the Last Error box breaks its lines, the MQTT panel's
// check boxes and the simulator's controls in both themes.
// e2e time limit: 180 s (a run takes up to about 30 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freePort, sleep, startApp, waitFor } from "./lib/app.mjs";
import { readPng } from "./lib/png.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

describe("page details in the web view", () => {
  let app;
  const pointer = (actions) => ({ actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });

  /** A real double-click in the middle of the element. */
  async function doubleClick(css) {
    const found = await app.webdriver("POST", "/element", { using: "css selector", value: css });
    const origin = { [ELEMENT]: found[ELEMENT] };
    const click = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    await app.webdriver("POST", "/actions", pointer([{ type: "pointerMove", origin, x: 0, y: 0 }, ...click, ...click]));
    await app.webdriver("DELETE", "/actions");
  }

  async function painted() {
    await sleep(300); // transitions of the switch and the theme
    await app.webdriver("POST", "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
      args: [],
    });
  }

  before(async () => {
    app = await startApp();
    await app.eval(`window.__old = 1; localStorage.clear(); location.reload(); return 1;`);
    await waitFor(() => app.eval(`return window.__old === undefined && !!document.querySelector(".tab-bar")`), 15000, "the page");
  });
  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.stop();
  });

  test("a double-click selects none of the texts that are controls", async () => {
    const show = (view) =>
      app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === ${JSON.stringify(view)}).click(); getSelection().removeAllRanges(); return true;`);
    // This web view ignores the unprefixed property, so the prefixed one must hold.
    for (const [view, css] of [
      ["Client", ".mqtt-panel__title"],
      ["Client", ".tab-bar__tab"],
      ["Server", ".random-type-check"],
    ]) {
      await show(view);
      assert.equal(await app.eval(`return getComputedStyle(document.querySelector(${JSON.stringify(css)})).webkitUserSelect`), "none", css);
    }
    // A double-click on a tab opens its rename field; on these it only toggles.
    for (const [view, css] of [
      ["Client", ".mqtt-panel__title"],
      ["Server", ".random-type-check:nth-of-type(2)"],
    ]) {
      await show(view);
      await doubleClick(css);
      assert.equal(await app.eval(`return getSelection().toString()`), "", `after a double-click on ${css}`);
    }
  });

  test("the Last Error box breaks its lines between words", async () => {
    await app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === "Client").click(); return true;`);
    const port = await freePort();
    assert.deepEqual(await app.invoke("start_modbus_server", { port }), { ok: true, value: null });
    await app.eval(`window.__pd = { ${fieldHelpers} }; return true;`);
    await app.click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
    assert.equal(await app.eval(`return window.__pd.set(".conn-panel", "Port", ${port})`), String(port));
    await app.click(".btn-connect");
    await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
    // Nobody listens any more: the read fails with the socket layer's words.
    assert.deepEqual(await app.invoke("stop_modbus_server"), { ok: true, value: null });
    await app.click(".btn-read-once");
    await waitFor(() => app.eval(`return !!document.querySelector(".stat--error .stat__value")`), 10000, "the Last Error box");
    // Where each line of the text starts, from the laid-out characters.
    const lines = await app.eval(`
      const el = document.querySelector(".stat--error .stat__value");
      const node = el.firstChild;
      const text = node.textContent;
      const starts = [];
      let top = null;
      for (let i = 0; i < text.length; i++) {
        const r = document.createRange();
        r.setStart(node, i);
        r.setEnd(node, i + 1);
        const rect = r.getClientRects()[0];
        if (!rect || text[i] === " ") continue;
        if (top === null || rect.top > top + 2) { starts.push(i); top = rect.top; }
      }
      return { text, starts };`);
    assert.ok(lines.starts.length >= 2, `the error takes more than one line: ${JSON.stringify(lines)}`);
    for (const i of lines.starts.slice(1)) assert.equal(lines.text[i - 1], " ", `a line starts inside a word at ${i} of ${JSON.stringify(lines.text)}`);
    await painted();
    await app.screenshot("last-error");
  });

  test("the MQTT panel's check boxes keep their size and a ticked one shows its tick, in both themes", async () => {
    await app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === "Client").click(); return true;`);
    if (!(await app.eval(`return !!document.querySelector(".mqtt-panel__fields")`))) await app.click(".mqtt-panel__title");
    await app.eval(`window.__pd = { ${fieldHelpers} }; return true;`);
    const box = (label) =>
      app.eval(`const b = window.__pd.field(".mqtt-panel", ${JSON.stringify(label)}).querySelector('input[type="checkbox"]');
        b.setAttribute("data-e2e", ${JSON.stringify(label)});
        b.scrollIntoView({ block: "center" });
        const r = b.getBoundingClientRect(); const s = getComputedStyle(b);
        const probe = document.createElement("span");
        probe.style.color = "var(--accent-blue)";
        document.body.append(probe);
        const accent = getComputedStyle(probe).color;
        probe.remove();
        return { x: r.x, y: r.y, width: r.width, height: r.height, checked: b.checked, image: s.backgroundImage, fill: s.backgroundColor, accent,
          scale: devicePixelRatio };`);
    // Inside the box's border, as drawn: the share of pixels of the accent, and of near white (the tick).
    const drawn = async (b, name) => {
      const png = readPng(await app.screenshot(name));
      const accent = b.accent.match(/\d+/g).map(Number);
      let inside = 0;
      let filled = 0;
      let white = 0;
      for (let y = Math.ceil((b.y + 1) * b.scale); y < Math.floor((b.y + b.height - 1) * b.scale); y++) {
        for (let x = Math.ceil((b.x + 1) * b.scale); x < Math.floor((b.x + b.width - 1) * b.scale); x++) {
          const px = png.at(x, y);
          inside++;
          if (px.every((v, i) => Math.abs(v - accent[i]) < 40)) filled++;
          if (px.every((v) => v > 200)) white++;
        }
      }
      return { inside, filled: inside ? filled / inside : 0, white };
    };
    const toggle = async (label) => {
      await app.webdriver("POST", `/element/${await app.find(`[data-e2e="${label}"]`)}/click`, {});
      await painted();
    };
    for (const theme of ["dark", "light"]) {
      if ((await app.eval(`return document.documentElement.dataset.theme`)) !== theme) await app.click(".btn-theme-toggle");
      await waitFor(async () => (await app.eval(`return document.documentElement.dataset.theme`)) === theme, 5000, theme);
      await painted();
      for (const label of ["Use TLS", "Retain"]) {
        const off = await box(label);
        assert.equal(off.checked, false, `${label} starts unticked`);
        assert.ok(off.width >= 12 && off.height >= 12, `${label} in ${theme}: ${off.width} x ${off.height} px`);
        const plain = await drawn(off, `mqtt-${label.replace(" ", "-").toLowerCase()}-${theme}`);
        assert.equal(plain.filled, 0, `${label} unticked in ${theme} shows no accent: ${JSON.stringify(plain)}`);
        await toggle(label);
        const on = await box(label);
        assert.equal(on.checked, true, `${label} ticked by a click`);
        assert.ok(on.width >= 12, `${label} ticked in ${theme}: ${on.width} px wide`);
        assert.match(on.image, /^url\("data:image\/svg\+xml/, `${label} draws its tick`);
        assert.equal(on.fill, on.accent, `${label} ticked is filled with the accent`);
        assert.notEqual(off.fill, off.accent);
        // The accent fill with a white tick.
        const ticked = await drawn(on, `mqtt-${label.replace(" ", "-").toLowerCase()}-ticked-${theme}`);
        assert.ok(ticked.filled > 0.3 && ticked.white >= 3, `${label} in ${theme} looks ticked: ${JSON.stringify(ticked)}`);
        await toggle(label);
        assert.equal((await box(label)).checked, false);
      }
    }
  });

  test("the generator panel's fields and boxes in both themes", async () => {
    await app.eval(`[...document.querySelectorAll(".app-mode-btn")].find((b) => b.textContent === "Server").click(); return true;`);
    for (const theme of ["dark", "light"]) {
      if ((await app.eval(`return document.documentElement.dataset.theme`)) !== theme) await app.click(".btn-theme-toggle");
      await waitFor(async () => (await app.eval(`return document.documentElement.dataset.theme`)) === theme, 5000, theme);
      await painted();
      await app.screenshot(`generator-${theme}`);
    }
  });
});
