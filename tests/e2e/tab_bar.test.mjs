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
          close: t.querySelector(".tab-bar__close") && this.box(t.querySelector(".tab-bar__close")), covered }];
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

  // The bar overlaps the table's top border by its −1 px margin: the active
  // tab's bottom row lies on that border, with no row between them, also
  // while the bar scrolls and its scroll bar takes room of its own.
  const meets = (count, overflow) =>
    test(`with ${count} tab${count > 1 ? "s" : ""}, the active tab meets the table below`, async (t) => {
      await app.resize(1440, 1040);
      while ((await h("state()")).count < count) await app.eval(`document.querySelector(".tab-bar__add").click(); return 1;`);
      for (const end of [false, true]) {
        await app.eval(`const b = window.__tb.bar(); b.scrollLeft = ${end ? "b.scrollWidth" : "0"}; return 1;`);
        await painted();
        // The active tab in the part that shows.
        const shown = await h("shown()");
        const pick = shown[Math.floor(shown.length / 2)];
        // (a second click on the same tab would start a rename)
        if ((await h("state()")).active !== pick.index) app.xclick(pick.box.x, pick.box.y);
        await waitFor(async () => (await h("state()")).active === pick.index, 10000, `${pick.name} selected`);
        const meet = await app.eval(`
          const bar = document.querySelector(".tab-bar");
          const active = document.querySelector(".tab-bar__tab--active").getBoundingClientRect();
          const below = bar.nextElementSibling.getBoundingClientRect().top;
          return { overflow: bar.scrollWidth > bar.clientWidth, margin: getComputedStyle(bar).marginBottom,
            tabBottom: active.bottom, belowTop: below, gap: Math.max(0, below - active.bottom),
            // the row just above the table's border, in the tab's middle, is the tab's
            above: !!document.elementFromPoint((active.left + active.right) / 2, below - 1)?.closest(".tab-bar__tab--active") };`);
        t.diagnostic(JSON.stringify(meet));
        assert.equal(meet.overflow, overflow);
        assert.equal(meet.margin, "-1px");
        assert.equal(meet.gap, 0, `rows between the active tab and the table: ${JSON.stringify(meet)}`);
        // It overlaps the table's top border by that pixel.
        assert.equal(meet.tabBottom - meet.belowTop, 1, JSON.stringify(meet));
        assert.ok(meet.above, `the row above the table is the tab's: ${JSON.stringify(meet)}`);
      }
      if (!overflow) return;
      // The scroll bar above the tabs still scrolls them: a real drag of its thumb from the start.
      await app.eval(`window.__tb.bar().scrollLeft = 0; return 1;`);
      await painted();
      const bar = await app.eval(`const r = window.__tb.bar().getBoundingClientRect(); return [r.left, r.top, r.bottom];`);
      const thumb = await app.eval(`const b = window.__tb.bar(); return [b.offsetHeight - b.clientHeight, b.clientWidth * b.clientWidth / b.scrollWidth];`);
      const [x, y] = [Math.round(bar[0] + thumb[1] / 2), Math.round(bar[1] + thumb[0] / 2)];
      const barAt = await app.eval(`return window.__tb.bar().contains(document.elementFromPoint(arguments[0], arguments[1]));`, x, y);
      assert.ok(barAt, `the bar is at ${[x, y]}, the scroll bar's row, not something above it`);
      const id = String(app.window().id);
      execFileSync("xdotool", ["mousemove", "--window", id, String(x), String(y), "mousedown", "1"]);
      execFileSync("xdotool", ["mousemove", "--window", id, String(x + 150), String(y), "sleep", "0.2", "mouseup", "1"]);
      await waitFor(async () => (await h("state()")).scrollLeft > 50, 5000, "the drag to scroll the tabs");
    });

  const clicks = (count, width, height) =>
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

  // In this order: each adds tabs to those of the one before.
  meets(1, false);
  clicks(12, 1440, 1040);
  meets(15, true);
  clicks(20, 1100, 750);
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
