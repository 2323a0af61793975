// The scan dialog is modal for the keyboard too: real key presses (xdotool)
// in the real window never take the focus to the page behind it.
// e2e time limit: 300 s (a run takes up to about 90 s on a busy machine)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fieldHelpers, freshPage, sleep, startApp, waitFor } from "./lib/app.mjs";

const pageHelpers = `
  window.__sf = {
    open() { return !!document.querySelector(".scan-dialog"); },
    // Where the focus is: inside the dialog, and which control.
    focus() {
      const e = document.activeElement;
      const box = document.querySelector(".scan-dialog");
      const name = e === document.body ? "body" : (e.getAttribute("aria-label") || e.textContent || e.closest(".field-group")?.querySelector("label")?.textContent || e.className);
      return { inside: !!box && box.contains(e), name: name.trim() };
    },
    // What the page behind the dialog shows and keeps.
    outside() {
      const q = (css) => document.querySelector(css);
      return JSON.stringify({
        badge: q(".status-badge").textContent,
        action: q(".conn-panel__actions button").textContent,
        tabs: [...document.querySelectorAll(".tab-bar__tab")].map((t) => t.textContent + t.getAttribute("aria-selected")),
        stored: localStorage.getItem("modbus-tabs"),
        view: q(".app-mode-btn--active").textContent,
        theme: document.documentElement.dataset.theme,
        menus: document.querySelectorAll(".dropdown-menu").length,
      });
    },
    scanning() { return !!document.querySelector(".scan-dialog .btn-disconnect"); },
  };
  return true;`;

describe("the scan dialog keeps the keyboard", () => {
  let app;
  const h = (expr) => app.eval(`return window.__sf.${expr};`);

  async function openDialog() {
    if (await h("open()")) return;
    await app.click(".conn-panel .btn-scan");
    await waitFor(() => h("open()"), 5000, "the scan dialog");
    // Two hosts on loopback keep a scan that Enter starts short.
    await app.eval(`window.__w.set(".scan-dialog", "End Host", 2); return 1;`);
    await sleep(200);
  }

  before(async () => {
    app = await startApp();
    await freshPage(app);
    await app.eval(pageHelpers);
    await app.eval(`window.__w = { ${fieldHelpers} }; return 1;`);
    // TCP needs no serial port for its scan.
    await app.eval(`[...document.querySelectorAll(".conn-panel__mode-toggle .mode-tab")].find((b) => b.textContent === "TCP/IP").click(); return 1;`);
    await waitFor(async () => !(await app.eval(`return document.querySelector(".conn-panel .btn-scan").disabled`)), 5000, "Scan to be enabled");
  });
  after(async () => {
    await app?.eval("localStorage.clear(); return 1;").catch(() => {});
    await app?.stop();
  });

  test("20 Tab and 20 Shift+Tab presses never leave the dialog", async (t) => {
    await openDialog();
    const behind = await h("outside()");
    for (const key of ["Tab", "shift+Tab"]) {
      const path = [];
      for (let i = 0; i < 20; i++) {
        app.xkey(key);
        const f = await h("focus()");
        path.push(f.name);
        assert.ok(f.inside, `${key} press ${i + 1} took the focus to ${f.name} behind the dialog (${path.join(" > ")})`);
      }
      t.diagnostic(`${key}: ${path.join(" > ")}`);
      // The presses went round: more stops than one were reached.
      assert.ok(new Set(path).size >= 5, `stops reached: ${[...new Set(path)]}`);
    }
    assert.equal(await h("outside()"), behind);
  });

  test("Enter on each control reached with Tab acts only inside the dialog", async (t) => {
    await openDialog();
    const behind = await h("outside()");
    const stops = await app.eval(`
      const box = document.querySelector(".scan-dialog");
      return [...box.querySelectorAll("button, input")].filter((e) => !e.disabled).length;`);
    assert.ok(stops >= 6, `controls in the dialog: ${stops}`);
    const acted = [];
    for (let k = 1; k <= stops; k++) {
      await openDialog();
      // From where the dialog starts, k presses reach its k-th control.
      await app.eval(`document.activeElement?.blur(); document.querySelector(".scan-dialog").focus(); return 1;`);
      app.xkey(...Array(k).fill("Tab"));
      const f = await h("focus()");
      assert.ok(f.inside, `${k} Tab presses: the focus is on ${f.name}`);
      app.xkey("Return");
      await sleep(300);
      // What Enter started, finished or opened inside is put back before the next control.
      await waitFor(async () => !(await h("scanning()")), 20000, "the scan to end");
      if ((await app.eval(`return document.querySelectorAll(".dropdown-menu").length`)) > 0) app.xkey("Escape");
      await waitFor(async () => (await app.eval(`return document.querySelectorAll(".dropdown-menu").length`)) === 0, 5000, "the menu to close");
      acted.push(`${f.name}${(await h("open()")) ? "" : " (closed the dialog)"}`);
      assert.equal(await h("outside()"), behind, `Enter on ${f.name} changed the page behind the dialog`);
    }
    t.diagnostic(`Enter on: ${acted.join(", ")}`);
    assert.ok(acted.some((a) => a.endsWith("(closed the dialog)")), "Enter on ✕ closes the dialog");
  });
});
