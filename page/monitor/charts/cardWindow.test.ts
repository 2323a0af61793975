import { describe, expect, it } from "vitest";
import {
  cardLines,
  cardWindow,
  estimatedLineHeights,
  gridLayout,
  lineHeight,
  overscanLines,
  withMeasured,
  type CardLine,
  type LineKind,
} from "./cardWindow";

const heights: Record<LineKind, number> = { plain: 100, raw: 115, expanded: 300, expandedRaw: 315 };
const byKind = (l: CardLine) => heights[l.kind];
const step = (l: CardLine) => heights[l.kind] + gridLayout.gap;
const spans = (lines: CardLine[]) => lines.map((l) => [l.first, l.end, l.kind]);

describe("cardLines", () => {
  it.each([
    ["no cards", 0, 4, -1, [], []],
    ["full lines and a short last one", 10, 4, -1, [], [[0, 4, "plain"], [4, 8, "plain"], [8, 10, "plain"]]],
    ["one column", 3, 1, -1, [], [[0, 1, "plain"], [1, 2, "plain"], [2, 3, "plain"]]],
    // the expanded card leaves its line short and the next cards start anew
    ["an expanded card in mid-line", 10, 4, 5, [], [[0, 4, "plain"], [4, 5, "plain"], [5, 6, "expanded"], [6, 10, "plain"]]],
    ["an expanded card at a line's start", 9, 4, 4, [], [[0, 4, "plain"], [4, 5, "expanded"], [5, 9, "plain"]]],
    ["an expanded last card", 5, 4, 4, [], [[0, 4, "plain"], [4, 5, "expanded"]]],
    ["an expanded index past the cards", 3, 4, 7, [], [[0, 3, "plain"]]],
    ["a raw line makes its whole line raw", 8, 4, -1, [6], [[0, 4, "plain"], [4, 8, "raw"]]],
    ["an expanded card with a raw line", 6, 4, 2, [2], [[0, 2, "plain"], [2, 3, "expandedRaw"], [3, 6, "plain"]]],
  ] as const)("%s", (_name, count, columns, expanded, raw, want) => {
    expect(spans(cardLines(count, columns, expanded, (i) => (raw as readonly number[]).includes(i)))).toEqual(want);
  });
});

describe("cardWindow", () => {
  const lines = cardLines(2000, 5, 1003, (i) => i % 37 === 0 || i === 1003);
  const total = lines.reduce((s, l) => s + step(l), 0);

  it("draws every card while the view has no size", () => {
    expect(cardWindow(lines, byKind, { top: 0, height: 0 })).toEqual({ first: 0, end: 2000, padTop: 0, padBottom: 0 });
  });

  it("at the top draws the lines in view and the overscan below", () => {
    // 550 px: five lines of 110 or 125 px reach into it
    const w = cardWindow(lines, byKind, { top: 0, height: 550 });
    expect(w.first).toBe(0);
    expect(w.end).toBe(5 * (5 + overscanLines));
    expect(w.padTop).toBe(0);
  });

  // Sweeps the view over the whole grid, expanded card included: every line
  // at least partly in view is drawn, the blank space above and below is what
  // the lines not drawn would take, and no more than the overscan is drawn.
  it.each([
    ["a short view", 300],
    ["a tall view", 900],
  ])("in %s, every line in view is drawn at every position", (_name, height) => {
    for (let top = -40; top <= total + 40; top += 23) {
      const w = cardWindow(lines, byKind, { top, height });
      const drawn = lines.filter((l) => l.first >= w.first && l.end <= w.end);
      expect(drawn[0].first).toBe(w.first);
      expect(drawn[drawn.length - 1].end).toBe(w.end);
      let y = 0;
      const seen: CardLine[] = [];
      for (const l of lines) {
        if (y < top + height && y + heights[l.kind] > top) seen.push(l);
        y += step(l);
      }
      for (const l of seen) expect(drawn).toContain(l);
      expect(w.padTop + drawn.reduce((s, l) => s + step(l), 0) + w.padBottom).toBe(total);
      expect(w.padTop).toBe(lines.slice(0, lines.indexOf(drawn[0])).reduce((s, l) => s + step(l), 0));
      // (a view reaching past the end draws the last lines it would show)
      if (top + height <= total) expect(drawn.length).toBeLessThanOrEqual(seen.length + 2 * overscanLines + 1);
    }
  });

  it("a view past the end (the cards just got fewer) shows the last lines", () => {
    const few = cardLines(30, 5, -1, () => false);
    const w = cardWindow(few, byKind, { top: 5000, height: 350 });
    expect(w.end).toBe(30);
    // 350 px takes four lines of 110 px: the last four lines are drawn
    expect(w.first).toBeLessThanOrEqual(30 - 4 * 5);
  });
});

describe("line heights", () => {
  // Three raw lines at 1,090 px: a long value wraps in the second one. Drawn
  // twice, as measuring settles: the first drawing learns the kind's height.
  const [a, b, c] = cardLines(15, 5, -1, () => true);
  const drawing: [CardLine, number][] = [
    [a, 141],
    [b, 152],
  ];
  const wide = withMeasured(withMeasured(estimatedLineHeights, 1090, drawing), 1090, drawing);

  it("takes a drawn line at its own height, and one not drawn as the tallest of its kind", () => {
    expect([a, b, c].map((l) => lineHeight(wide, 1090, l))).toEqual([141, 152, 152]);
  });

  // A line's height belongs to the width it was drawn at: after a resize
  // the values wrap otherwise, and only the tallest of each kind is a guess.
  it.each([
    ["before any drawing there", () => wide],
    ["after a drawing there that measured nothing", () => withMeasured(wide, 1100, [])],
    ["after another line was drawn there", () => withMeasured(wide, 1100, [[c, 141]])],
  ])("at another width, takes none of the old width's lines %s", (_name, at) => {
    const h = at();
    expect(lineHeight(h, 1100, a)).toBe(152);
    expect(lineHeight(h, 1100, b)).toBe(152);
  });

  it("keeps a line's own height only where its kind's would be wrong", () => {
    const h = withMeasured(wide, 1090, [[c, 152]]);
    expect(h).toBe(wide);
    expect(withMeasured(wide, 1090, [[c, 163]]).kinds.raw).toBe(163);
  });
});
