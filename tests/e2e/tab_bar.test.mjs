// The tab bar with more tabs than fit, clicked with real X input (xdotool) in
// the real window: every tab that shows answers its clicks, the scroll bar
// covers none of them, and one close question is asked at a time.
// e2e time limit: 300 s (a run takes up to about 90 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";

import { freshPage, sleep, startApp, waitFor, waitForDialog } from "./lib/app.mjs";

const pageHelpers = `
  window.__tbPresses = [];
  document.addEventListener("mousedown", (e) => window.__tbPresses.push([e.clientX, e.clientY, e.target.className]), true);
  window.__tb = {
    presses() { return window.__tbPresses.splice(0); },
    bar() { return document.querySelector(".tab-bar"); },
    tabs() { return [...document.querySelectorAll(".tab-bar__tab")]; },
    box(e) { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 }; },
    // Each tab that shows whole, with the rows of it where a point hits
    // something else than the tab (what lies over it). A tab's bottom row
    // may lie on the table's top border: that is how the active one meets it.
    shown() {
      const bar = this.bar().getBoundingClientRect();
      const below = this.bar().nextElementSibling.getBoundingClientRect().top;
      return this.tabs().flatMap((t, index) => {
        const r = t.getBoundingClientRect();
        if (r.left < bar.left || r.right > bar.right || r.right > innerWidth) return [];
        const x = (r.left + r.right) / 2;
        const covered = [];
        for (let y = Math.ceil(r.top); y < Math.min(r.bottom, below); y++) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || hit.closest(".tab-bar__tab") !== t) covered.push(hit ? hit.className : "nothing");
        }
        return [{ index, name: t.querySelector(".tab-bar__name").textContent, box: this.box(t),
          close: this.box(t.querySelector(".tab-bar__close")), covered }];
      });
    },
    state() {
      const bar = this.bar();
      return { count: this.tabs().length, active: this.tabs().findIndex((t) => t.getAttribute("aria-selected") === "true"),
        scrollWidth: bar.scrollWidth, clientWidth: bar.clientWidth, scrollLeft: bar.scrollLeft,
        // A scroll bar that takes room of its own
        barRoom: bar.offsetHeight - bar.clientHeight, add: this.box(document.querySelector(".tab-bar__add")) };
    },
  };
  return true;`;

/** The program over empty local storage, with the helpers above. */
async function freshApp() {
  const app = await startApp();
  await freshPage(app);
  await app.eval(pageHelpers);
  return app;
}

async function leave(app) {
  await app?.eval("localStorage.clear(); return 1;").catch(() => {});
  await app?.stop();
}

/** The native close questions on the screen. */
function closeQuestions() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Close table$"], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

async function answerCancel() {
  const id = await waitForDialog("Close table");
  // To the focused window, as the dialog tests do: a key sent to the id
  // search gave can find that window gone.
  execFileSync("xdotool", ["key", "Escape"]);
  await waitFor(() => !closeQuestions().includes(id), 10000, "the close question to go");
}

describe("a tab bar with more tabs than fit", () => {
  let app;
  const h = (expr) => app.eval(`return window.__tb.${expr};`);
  // The page paints what the scroll changed before a point is taken.
  const painted = () =>
    app.webdriver("POST", "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));",
      args: [],
    });

  before(async () => {
    app = await freshApp();
  });
  after(() => leave(app));

  test("while the tabs fit, the active tab meets the table below", async () => {
    await app.resize(1440, 1040);
    await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
    const meet = await app.eval(`
      const bar = document.querySelector(".tab-bar");
      const active = document.querySelector(".tab-bar__tab--active").getBoundingClientRect();
      return { overflow: bar.scrollWidth > bar.clientWidth, margin: getComputedStyle(bar).marginBottom,
        tabBottom: active.bottom, belowTop: bar.nextElementSibling.getBoundingClientRect().top };`);
    assert.equal(meet.overflow, false);
    assert.equal(meet.margin, "-1px");
    // It overlaps the table's top border by that pixel.
    assert.equal(meet.tabBottom - meet.belowTop, 1, JSON.stringify(meet));
  });

  for (const [count, width, height] of [
    [12, 1440, 1040],
    [20, 1100, 750],
  ]) {
    test(`${count} tabs at ${width} x ${height}: a real click on every tab that shows selects it, its × asks, + adds`, async (t) => {
      await app.resize(width, height);
      while ((await h("state()")).count < count) await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
      const first = await h("state()");
      assert.ok(first.scrollWidth > first.clientWidth, `the tabs overflow the bar: ${JSON.stringify(first)}`);
      const figures = [];
      for (const end of [false, true]) {
        await app.eval(`const b = window.__tb.bar(); b.scrollLeft = ${end ? "b.scrollWidth" : "0"}; return 1;`);
        await painted();
        const shown = await h("shown()");
        assert.ok(shown.length >= 3, `tabs shown whole: ${shown.length}`);
        // The bar scrolled: another set of tabs shows.
        if (end) assert.equal(shown.at(-1).index, count - 1, "the last tab shows at the end");
        else assert.equal(shown[0].index, 0, "the first tab shows at the start");
        const covered = shown.filter((s) => s.covered.length > 0).map((s) => `${s.name}: ${s.covered.length} rows under ${[...new Set(s.covered)]}`);
        const state = await h("state()");
        figures.push({ end, shown: shown.length, barRoom: state.barRoom, covered });
        t.diagnostic(JSON.stringify(figures.at(-1)));
        await app.screenshot(`tab-bar-${count}-${end ? "end" : "start"}`);

        for (const s of shown) {
          // An inactive tab first, so the click has something to change.
          if ((await h("state()")).active === s.index) {
            const other = shown.find((o) => o.index !== s.index);
            app.xclick(other.box.x, other.box.y);
            await waitFor(async () => (await h("state()")).active === other.index, 5000, `${other.name} selected`);
          }
          await h("presses()");
          app.xclick(s.box.x, s.box.y);
          await waitFor(async () => (await h("state()")).active === s.index, 10000, `a click in the middle of ${s.name} to select it`).catch(async (e) => {
            throw new Error(`${e.message}; the click at ${[s.box.x, s.box.y]} pressed ${JSON.stringify(await h("presses()"))}`);
          });
        }
        // Each × answered "Close" by a preset answer: the tab goes only if its
        // question was asked. A new tab at the end keeps the bar as full.
        // Bold active tabs move the others a little: the i-th tab that shows now.
        for (const i of shown.keys()) {
          await app.eval(`const b = window.__tb.bar(); b.scrollLeft = ${end ? "b.scrollWidth" : "0"}; return 1;`);
          await painted();
          const now = await h("shown()");
          const at = now[Math.min(i, now.length - 1)];
          await app.presetDialog("message", "Close");
          app.xclick(at.close.x, at.close.y);
          await waitFor(async () => (await h("state()")).count === count - 1, 10000, `the × of ${at.name} to ask its question`);
          await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
          await waitFor(async () => (await h("state()")).count === count, 5000, "the tab to be added back");
        }
        await app.eval(`const b = window.__tb.bar(); b.scrollLeft = ${end ? "b.scrollWidth" : "0"}; return 1;`);
        await painted();
        assert.deepEqual(covered, [], "no part of a tab lies under something else");
        assert.ok(state.barRoom <= 6, `the scroll bar is ${state.barRoom} px high`);
      }

      // Scrolled to the end, + shows: a real click adds a tab and selects it.
      const { add } = await h("state()");
      app.xclick(add.x, add.y);
      await waitFor(async () => {
        const s = await h("state()");
        return s.count === count + 1 && s.active === count;
      }, 5000, "+ to add a tab");
    });
  }
});

// A program of its own: the native boxes it shows leave nothing behind for the tests above.
describe("a double-click on a tab's ×", () => {
  let app;
  const h = (expr) => app.eval(`return window.__tb.${expr};`);

  before(async () => {
    app = await freshApp();
  });
  after(() => leave(app));

  test("a double-click on a tab's × asks one close question", async (t) => {
    await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
    const { count } = await h("state()");
    assert.equal(count, 2);
    const [target] = await h("shown()");
    // A quick one: its second click comes before the first click's box is up.
    app.xclick(target.close.x, target.close.y, { count: 2, delay: 20 });
    await waitForDialog("Close table");
    // The second click's question would be up by now.
    await sleep(1500);
    const questions = closeQuestions();
    t.diagnostic(`close questions after a double-click: ${questions.length}`);
    while (closeQuestions().length > 0) await answerCancel();
    assert.equal(questions.length, 1);
    await sleep(1000);
    assert.deepEqual(closeQuestions(), [], "no question waits behind it");
    assert.equal((await h("state()")).count, count);
  });
});
