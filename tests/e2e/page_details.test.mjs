// Small things a person sees in the real web view: texts that a double-click
// must not select, how the Last Error box breaks its lines, and the
// simulator's controls in both themes.
// e2e time limit: 120 s (a run takes up to about 24 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freePort, sleep, startApp, waitFor } from "./lib/app.mjs";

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
