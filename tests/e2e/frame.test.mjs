// The page frame in the real program: both views, the theme across a
// restart, and the tab bar with the real "Close table" message box.
// e2e time limit: 150 s (a run takes up to about 29 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { startApp, waitFor, sleep, waitForDialog } from "./lib/app.mjs";


/** The frame as the page draws it: texts, classes and what is hidden. */
const frameState = `
  const q = (s) => document.querySelector(s);
  const shown = (s) => { const e = q(s); return !!e && getComputedStyle(e).display !== "none"; };
  return {
    theme: document.documentElement.getAttribute("data-theme"),
    stored: localStorage.getItem("theme"),
    subtitle: q(".logo-sub")?.textContent,
    product: q(".logo-text")?.textContent,
    fileButtons: [...document.querySelectorAll(".btn-clear")].map((b) => b.textContent),
    modes: [...document.querySelectorAll(".app-mode-btn")].map((b) => b.textContent + (b.classList.contains("app-mode-btn--active") ? "*" : "")),
    server: shown(".app__server-view"),
    sidebar: shown(".app__sidebar"),
    main: shown(".app__main"),
    mounted: !!q(".app__server-view") && !!q(".app__sidebar") && !!q(".app__main"),
    headerBg: getComputedStyle(q(".app__header")).backgroundColor,
  };`;

const tabState = `return [...document.querySelectorAll(".tab-bar__tab")].map((t) => ({
    name: t.querySelector(".tab-bar__name")?.textContent ?? null,
    active: t.getAttribute("aria-selected") === "true",
    close: !!t.querySelector(".tab-bar__close"),
  }));`;


/** A fresh page over empty storage; the marker tells the new document from the old. */
async function freshPage(app) {
  await app.eval("window.__old = 1; localStorage.clear(); location.reload(); return 1;");
  await rendered(app);
}

async function rendered(app) {
  await waitFor(
    () => app.eval("return window.__old === undefined && !!document.querySelector('.tab-bar') && document.documentElement.hasAttribute('data-theme')"),
    10000,
    "the page frame",
  );
}

/** A screenshot once transitions have ended and two frames have been painted. */
async function shot(app, name) {
  await sleep(300);
  await app.webdriver("POST", "/execute/async", {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
    args: [],
  });
  const file = await app.screenshot(name);
  assert.ok(fs.statSync(file).size > 1000);
  return file;
}

async function doubleClick(app, css) {
  await app.press(await app.find(css), [0, 0]);
}

describe("frame and theme", () => {
  test("both views drawn, and the theme kept after a restart", async () => {
    let app = await startApp();
    try {
      await freshPage(app);
      const client = await app.eval(frameState);
      assert.deepEqual(client, {
        theme: "dark",
        stored: "dark",
        subtitle: "RTU Serial Monitor",
        product: "Zelvorn",
        fileButtons: ["Open Config", "Save Config", "Save As…", "Clear"],
        modes: ["Client*", "Server"],
        server: false,
        sidebar: true,
        main: true,
        mounted: true,
        headerBg: "rgb(43, 45, 48)",
      });
      await shot(app, "frame-client-dark");

      await app.click(".app-mode-btn:nth-child(2)");
      await app.click(".btn-theme-toggle");
      const server = await app.eval(frameState);
      assert.deepEqual(server, {
        ...client,
        theme: "light",
        stored: "light",
        subtitle: "TCP Server Simulator",
        fileButtons: [],
        modes: ["Client", "Server*"],
        server: true,
        sidebar: false,
        main: false,
        headerBg: "rgb(238, 241, 246)",
      });
      await shot(app, "frame-server-light");

      await app.stop();
      app = await startApp();
      await rendered(app);
      // Light is kept; the view always starts as the client.
      const again = await app.eval(frameState);
      assert.equal(again.theme, "light");
      assert.deepEqual(again.modes, ["Client*", "Server"]);
      assert.equal(again.headerBg, "rgb(238, 241, 246)");
      await shot(app, "frame-client-light");
    } finally {
      await app.eval("localStorage.clear(); return 1;").catch(() => {});
      await app.stop();
    }
  });
});

describe("tabs", () => {
  let app;
  before(async () => {
    app = await startApp();
    await freshPage(app);
  });
  after(async () => {
    await app?.eval("localStorage.clear(); return 1;").catch(() => {});
    await app?.stop();
  });

  test("adding, renaming and closing tabs", async () => {
    assert.deepEqual(await app.eval(tabState), [{ name: "Table 1", active: true, close: false }]);
    await app.click(".tab-bar__add");
    await app.click(".tab-bar__add");
    assert.deepEqual(
      (await app.eval(tabState)).map((t) => [t.name, t.active]),
      [["Table 1", false], ["Table 2", false], ["Table 3", true]],
    );

    // A real double-click opens the field with the whole name selected, so typing replaces it.
    await doubleClick(app, ".tab-bar__tab:nth-child(2) .tab-bar__name");
    await waitFor(() => app.eval("return document.activeElement?.className === 'tab-bar__rename'"), 5000, "rename field");
    await app.typeInto(".tab-bar__rename", "  Boiler room  \uE007");
    await waitFor(() => app.eval("return !document.querySelector('.tab-bar__rename')"), 5000, "rename end");
    assert.deepEqual(
      (await app.eval(tabState)).map((t) => t.name),
      ["Table 1", "Boiler room", "Table 3"],
    );
    await shot(app, "frame-tabs");

    // The real native box, answered with the keyboard.
    await app.click(".tab-bar__tab:nth-child(2)");
    const closing = app.click(".tab-bar__tab:nth-child(2) .tab-bar__close");
    await waitForDialog("Close table");
    execFileSync("xdotool", ["key", "Return"]);
    await closing;
    await waitFor(async () => (await app.eval(tabState)).length === 2, 30000, "tab closed");
    // The closed tab was active and in the middle: the one after it takes over.
    assert.deepEqual(await app.eval(tabState), [
      { name: "Table 1", active: false, close: true },
      { name: "Table 3", active: true, close: true },
    ]);

    // Cancelled: everything stays.
    await app.presetDialog("message", "Cancel");
    await app.click(".tab-bar__tab:nth-child(1) .tab-bar__close");
    await sleep(300);
    assert.equal((await app.eval(tabState)).length, 2);

    await app.presetDialog("message", "Close");
    await app.click(".tab-bar__tab:nth-child(1) .tab-bar__close");
    await waitFor(async () => (await app.eval(tabState)).length === 1, 30000, "last but one closed");
    assert.deepEqual(await app.eval(tabState), [{ name: "Table 3", active: true, close: false }]);
  });
});
