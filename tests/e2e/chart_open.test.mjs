// A chart view that is open before it has anything to draw: its grid comes
// with the first reading, or with another tab's rows, and must then follow
// the scroll area as one opened on a full table does.
// e2e time limit: 120 s (two tables, two roads each; a run takes about 10 s)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { waitFor, startApp } from "./lib/app.mjs";
import { connectTable, painted, readOnce } from "./lib/longTable.mjs";

const area = `document.querySelector(".app__main .reg-table-scroll")`;
const empty = "No data — press Read Once or Start Poll";

// Page script: the cards of the lines reaching into the view, as the whole
// grid would place them, against the cards drawn. Answers the ones missing
// or out of place, and the first and last drawn.
const inView = `
  const [count] = arguments;
  const s = ${area};
  const box = s.getBoundingClientRect();
  const top = box.top + s.clientTop, bottom = top + s.clientHeight;
  const grid = s.querySelector(".chart-grid");
  const style = getComputedStyle(grid);
  const cols = style.gridTemplateColumns.split(" ").length;
  const gap = parseFloat(style.rowGap);
  const cards = new Map([...grid.querySelectorAll(".chart-card")].map((c) => [Number(c.querySelector(".chart-card__addr").textContent.slice(5)), c.getBoundingClientRect()]));
  const drawn = [...cards.keys()];
  const height = cards.get(drawn[0]).height;
  const lefts = [...new Set([...cards.values()].map((r) => Math.round(r.left)))].sort((a, b) => a - b);
  // the top of the first line: the grid's wrapper, which holds the lines not drawn, and the grid's padding
  const origin = grid.parentElement.getBoundingClientRect().top + parseFloat(style.paddingTop);
  const lastLine = Math.floor((count - 1) / cols);
  const a = Math.max(0, Math.floor((top - origin) / (height + gap)));
  const b = Math.min(lastLine, Math.floor((bottom - origin) / (height + gap)));
  const faults = [];
  let wanted = 0;
  for (let line = a; line <= b; line++)
    for (let i = line * cols; i < Math.min(count, (line + 1) * cols); i++) {
      wanted++;
      const r = cards.get(i);
      if (!r) faults.push("card " + i + " not drawn");
      else if (Math.abs(r.top - (origin + line * (height + gap))) > 1) faults.push("card " + i + " at " + r.top + ", not in line " + line);
      else if (lefts.length === cols && Math.round(r.left) !== lefts[i % cols]) faults.push("card " + i + " in the wrong column");
    }
  return { faults: faults.slice(0, 5), missing: faults.length, wanted, cols, first: drawn[0], last: drawn.at(-1), scrollTop: s.scrollTop, max: s.scrollHeight - s.clientHeight };`;

async function chartEmpty(app) {
  await waitFor(async () => (await app.eval(`return document.querySelector(".chart-empty")?.textContent ?? null;`)) === empty, 5000, "the chart view's empty block");
}

/** Scrolls to the middle and to the end: every card in view is drawn, in its place. */
async function sweep(app, t, count) {
  await waitFor(() => app.eval(`return !!${area}.querySelector(".chart-grid .chart-card");`), 10000, "the cards");
  const max = await app.eval(`const s = ${area}; return s.scrollHeight - s.clientHeight;`);
  assert.ok(max > 1000, `the grid is long (${max} px)`);
  for (const y of [0, Math.round(max / 2), max]) {
    await app.eval(`${area}.scrollTop = ${y}; return 1;`);
    await painted(app);
    const r = await app.eval(inView, count);
    t.diagnostic(`at ${r.scrollTop} of ${r.max}: cards ${r.first}-${r.last} drawn, ${r.wanted - r.missing} of the ${r.wanted} in view`);
    assert.ok(r.wanted > 0 && r.cols > 1, JSON.stringify(r));
    assert.deepEqual(r.faults, [], `at ${r.scrollTop} of ${r.max}`);
  }
}

for (const [name, table, count] of [
  ["2,000 coils", { kind: "coils", quantity: 2000 }, 2000],
  ["125 holding registers", { kind: "holding", quantity: 125 }, 125],
]) {
  describe(`${name}, the chart view open before the data`, () => {
    let app;

    before(async () => {
      app = await startApp();
      await connectTable(app, table);
    });

    after(async () => {
      await app?.invoke("stop_modbus_server");
      await app?.stop();
    });

    test("CHART clicked while there is no data, then Read Once", async (t) => {
      await app.click(".display-mode-tabs .mode-tab:nth-child(2)");
      await chartEmpty(app);
      await readOnce(app);
      await sweep(app, t, count);
    });

    test("CHART shown on an empty tab, then a tab with data selected", async (t) => {
      // The first tab holds the reading above; a new tab has none.
      await app.click(".display-mode-tabs .mode-tab:nth-child(1)");
      await app.click(".tab-bar__add");
      await waitFor(async () => (await app.eval(`return document.querySelectorAll(".tab-bar__tab").length;`)) === 2, 5000, "a second tab");
      await app.click(".display-mode-tabs .mode-tab:nth-child(2)");
      await chartEmpty(app);
      await app.click(".tab-bar__tab:nth-child(1)");
      await sweep(app, t, count);
    });

    // The grid's own columns against the ones the view counts, where a
    // column just fits: n of 210 px and the gaps between them, exactly.
    test("at a width where one more column just fits", async (t) => {
      const size = await app.eval(`return [innerWidth, innerHeight, ${area}.querySelector(".chart-grid").getBoundingClientRect().width];`);
      const padding = 2 * 12;
      const content = size[2] - padding;
      const fits = Math.floor((content + 10) / 220);
      const goal = (fits + 1) * 220 - 10;
      await app.resize(size[0] + (goal - content), size[1]);
      const now = (await app.eval(`return ${area}.querySelector(".chart-grid").getBoundingClientRect().width;`)) - padding;
      if (now !== goal) {
        t.skip(`the grid did not follow the window exactly: ${now} px inside its padding, not ${goal}`);
        return;
      }
      const r = await app.eval(inView, count);
      assert.equal(r.cols, fits + 1, `the grid's columns at ${goal} px`);
      await sweep(app, t, count);
      await app.resize(size[0], size[1]);
    });
  });
}
