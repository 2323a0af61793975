// Long tables in the real web view, scrolled as a person does: with real key
// presses after a click on a row, and with a fast mouse wheel. A table draws
// only the rows near the view, yet keys must scroll it to both ends, as far
// per press as in a plain table, and the wheel must never show a part of the
// view without rows.
// e2e time limit: 360 s (two tables of keys and wheel; a run takes about 60 s on a busy machine)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, test } from "node:test";

import { startApp } from "./lib/app.mjs";
import { connectTable, coverage, painted, readOnce, scrollFrames, startFrameProbe, stopFrameProbe } from "./lib/longTable.mjs";

const keys = { down: "\uE015", up: "\uE013", pageDown: "\uE00F", pageUp: "\uE00E", end: "\uE010", home: "\uE011" };

// Page script: a plain table of the same size in the same place, every row
// in the document, made of copies of the real table's header and first row,
// so that the same style sheet sizes it. Answers both areas' sizes.
const plainPeer = `
  const [count] = arguments;
  const real = document.querySelector(".app__main .reg-table-scroll");
  const r = real.getBoundingClientRect();
  const peer = real.cloneNode(true);
  peer.removeAttribute("tabindex");
  peer.classList.add("plain-peer");
  Object.assign(peer.style, { position: "fixed", left: r.left + "px", top: r.top + "px", width: r.width + "px", height: r.height + "px", zIndex: 10000 });
  const body = peer.querySelector("tbody");
  const row = body.querySelector("tr[data-row]");
  body.replaceChildren();
  for (let i = 0; i < count; i++) body.appendChild(row.cloneNode(true));
  document.body.appendChild(peer);
  return [real, peer].map((e) => [e.clientHeight, e.scrollHeight]);`;

const cases = [
  ["2,000 coils", { kind: "coils", quantity: 2000 }, 2000],
  ["125 holding registers", { kind: "holding", quantity: 125 }, 125],
];

for (const [name, table, rows] of cases) {
  describe(`${name} scrolled with keys and wheel`, () => {
    let app;
    const area = (css) => `document.querySelector(${JSON.stringify(css)})`;
    const real = ".app__main .reg-table-scroll";
    const top = (css = real) => app.eval(`return ${area(css)}.scrollTop;`);
    const bottom = (css = real) => app.eval(`const s = ${area(css)}; return s.scrollHeight - s.clientHeight;`);
    // The positions (the # column) of the first and last rows drawn.
    const drawn = () =>
      app.eval(`const r = [...document.querySelectorAll("${real} tbody tr[data-row] .col-idx")].map((e) => Number(e.textContent)); return [r[0], r[r.length - 1]];`);

    async function press(key) {
      await app.webdriver("POST", "/actions", {
        actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }],
      });
    }

    // The scroll position once it has stood still for a few frames: a key's
    // scrolling may be animated over several.
    async function settled(css = real) {
      return app.webdriver("POST", "/execute/async", {
        script: `const [css, done] = arguments;
          const s = document.querySelector(css);
          let last = s.scrollTop, same = 0, frames = 0;
          const tick = () => {
            same = s.scrollTop === last ? same + 1 : 0;
            last = s.scrollTop;
            if (same >= 4 || ++frames > 200) done(last);
            else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);`,
        args: [css],
      });
    }

    // Presses a key until the area stands at `goal`; answers the presses.
    async function pressesTo(key, css, goal) {
      for (let n = 1; n <= 400; n++) {
        await press(key);
        if (Math.abs((await settled(css)) - goal) < 1) return n;
      }
      throw new Error(`${css} never reached ${goal}`);
    }

    before(async () => {
      app = await startApp();
      await connectTable(app, table);
      await readOnce(app);
      await app.eval(coverage);
    });

    after(async () => {
      await app?.invoke("stop_modbus_server");
      await app?.stop();
    });

    test("after a click on a row, the arrows, End and Home scroll to both ends", async () => {
      await app.click(`${real} tbody tr[data-row]:nth-child(2) .col-value`);
      let last = await settled();
      // A plain table's first presses move it too; here the pressed row soon leaves the drawing.
      for (let i = 1; i <= 12; i++) {
        await press(keys.down);
        const now = await settled();
        assert.ok(now > last, `ArrowDown ${i} moved the table (${last} -> ${now})`);
        last = now;
      }
      await press(keys.end);
      assert.equal(await settled(), await bottom());
      assert.equal((await drawn())[1], rows, "the last row is drawn");
      await press(keys.up);
      assert.ok((await settled()) < (await bottom()), "ArrowUp moved up from the end");
      await press(keys.home);
      assert.equal(await settled(), 0);
      assert.equal((await drawn())[0], 1, "the first row is drawn");
    });

    test("PageDown crosses the table in as many presses as a plain table, PageUp goes back as far", async (t) => {
      const sizes = await app.eval(plainPeer, rows);
      try {
        assert.deepEqual(sizes[1], sizes[0], "the plain table has the same size (visible, scrolled)");
        const counts = {};
        for (const css of [real, ".plain-peer"]) {
          await app.eval(`${area(css)}.scrollTop = 0; return 1;`);
          // The peer lies over the real table: the real one is pressed before the peer goes in.
          if (css === real) await app.eval(`${area(".plain-peer")}.style.display = "none"; return 1;`);
          else await app.eval(`${area(".plain-peer")}.style.display = ""; return 1;`);
          await app.click(`${css} tbody tr[data-row]:nth-child(2) .col-value`);
          await settled(css);
          const down = await pressesTo(keys.pageDown, css, await bottom(css));
          // and one page back up from the end
          await press(keys.pageUp);
          counts[css === real ? "table" : "plain"] = { down, upTo: await settled(css) };
        }
        assert.ok(counts.plain.down > 1, `the plain table needs several pages (${counts.plain.down})`);
        t.diagnostic(`PageDown presses and the position after one PageUp: table ${JSON.stringify(counts.table)}, plain ${JSON.stringify(counts.plain)}`);
        assert.deepEqual(counts.table, counts.plain);
      } finally {
        await app.eval(`document.querySelector(".plain-peer")?.remove(); return 1;`);
      }
    });

    test("at every frame of a fast wheel, down and back up, rows fill the view", async (t) => {
      await app.eval(`${area(real)}.scrollTop = 0; return 1;`);
      await painted(app);
      const { id } = app.window();
      const box = await app.eval(`const r = ${area(real)}.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2].map(Math.round);`);
      execFileSync("xdotool", ["mousemove", "--window", String(id), String(box[0]), String(box[1])]);
      for (const [button, direction] of [["5", "down"], ["4", "up"]]) {
        const from = await top();
        await app.eval(startFrameProbe);
        // 40 notches 15 ms apart, as real X button presses through the window system
        execFileSync("xdotool", ["click", "--repeat", "40", "--delay", "15", button]);
        const to = await settled();
        const { frames, blank } = scrollFrames(await app.eval(stopFrameProbe));
        assert.ok(direction === "down" ? to > from + 2000 : to < from - 2000, `the wheel scrolled ${direction} (${from} -> ${to})`);
        assert.ok(frames.length >= 2, `frames seen while scrolling: ${frames.length}`);
        t.diagnostic(`${direction}: ${frames.length} frames, ${blank.length} blank`);
        assert.deepEqual(blank, [], `${blank.length} of ${frames.length} frames ${direction} showed a part of the view without rows`);
      }
    });
  });
}

describe("2,000 coils in the chart view", () => {
  let app;
  const area = `document.querySelector(".app__main .reg-table-scroll")`;

  before(async () => {
    app = await startApp();
    await connectTable(app, { kind: "coils", quantity: 2000 });
    await readOnce(app);
    await app.click(".display-mode-tabs .mode-tab:nth-child(2)");
  });

  after(async () => {
    await app?.invoke("stop_modbus_server");
    await app?.stop();
  });

  // Page script: the drawn cards against the view. Cards are drawn from a
  // line's start, in address order, each where the whole grid would have
  // it; answers what breaks that, and whether the cards cover the view.
  const check = `
    const s = ${area};
    const view = s.getBoundingClientRect();
    const top = view.top + s.clientTop, bottom = top + s.clientHeight;
    const grid = s.querySelector(".chart-grid");
    const cards = [...grid.querySelectorAll(".chart-card")].map((c) => ({ addr: Number(c.querySelector(".chart-card__addr").textContent.slice(5)), r: c.getBoundingClientRect() }));
    const lefts = [...new Set(cards.map((c) => Math.round(c.r.left)))].sort((a, b) => a - b);
    const cols = lefts.length;
    const height = cards[0].r.height;
    const gap = parseFloat(getComputedStyle(grid).rowGap);
    // the top of the first line: the grid's wrapper, which holds the lines not drawn, and the grid's padding
    const origin = grid.parentElement.getBoundingClientRect().top + parseFloat(getComputedStyle(grid).paddingTop);
    const faults = [];
    cards.forEach((c, k) => {
      if (c.addr !== cards[0].addr + k) faults.push("address " + c.addr + " out of order");
      const line = Math.floor(c.addr / cols);
      if (Math.abs(c.r.top - (origin + line * (height + gap))) > 1) faults.push("card " + c.addr + " at " + c.r.top + ", not in line " + line);
      if (Math.round(c.r.left) !== lefts[c.addr % cols]) faults.push("card " + c.addr + " in the wrong column");
    });
    if (cards[0].addr % cols !== 0) faults.push("the first card drawn starts no line");
    const first = cards[0].r, last = cards[cards.length - 1];
    const lastLine = Math.floor(1999 / cols);
    const lineOf = (c) => Math.floor(c.addr / cols);
    // every line reaching into the view is drawn: the first drawn starts above it, the last ends below it
    if (first.top > top + 0.5 && cards[0].addr !== 0) faults.push("no card at the view's top");
    if (last.r.bottom < bottom - 0.5 && lineOf(last) !== lastLine) faults.push("no card at the view's bottom");
    if (lineOf(last) === lastLine && last.addr !== 1999) faults.push("the last line is short of card 1999");
    return { faults, cols, drawn: cards.length, scrollTop: s.scrollTop, max: s.scrollHeight - s.clientHeight };`;

  test("every card in view is drawn, in its place, at every position of a sweep down and up", async (t) => {
    const max = await app.eval(`const s = ${area}; return s.scrollHeight - s.clientHeight;`);
    const step = Math.round((await app.eval(`return ${area}.clientHeight;`)) * 0.7);
    assert.ok(max > 20 * step, `the grid is long (${max} px)`);
    const positions = [];
    for (let y = 0; y < max; y += step) positions.push(y);
    positions.push(max, ...positions.slice().reverse());
    let most = 0;
    for (const y of positions) {
      await app.eval(`${area}.scrollTop = ${y}; return 1;`);
      await painted(app);
      const r = await app.eval(check);
      assert.deepEqual(r.faults, [], `at ${y} of ${r.max}`);
      assert.ok(r.cols > 1, "several columns");
      most = Math.max(most, r.drawn);
    }
    t.diagnostic(`${positions.length} positions, at most ${most} of 2000 cards drawn`);
    assert.ok(most < 400, `only the cards near the view are drawn (${most})`);
  });
});
