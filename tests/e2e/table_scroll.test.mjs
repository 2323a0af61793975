// Long tables in the real web view, scrolled as a person does: with real key
// presses after a click on a row, and with a fast mouse wheel. A table draws
// only the rows near the view, yet keys must scroll it to both ends, as far
// per press as in a plain table, and the wheel must never show a part of the
// view without rows.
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
