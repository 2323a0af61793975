import { describe, expect, it } from "vitest";
import { overscanRows, rowWindow, type Viewport } from "./rowWindow";

const measured = (scrollTop: number): Viewport => ({ scrollTop, height: 200, headerHeight: 30, rowHeight: 20 });

describe("rowWindow", () => {
  it.each([
    // name, rows, viewport, first, end
    ["an unmeasured area draws every row", 125, { scrollTop: 0, height: 0, headerHeight: 0, rowHeight: 0 }, 0, 125],
    ["a hidden area (no row height yet) draws every row", 125, { ...measured(0), rowHeight: 0 }, 0, 125],
    ["rows that all fit are all drawn", 3, measured(0), 0, 3],
    ["a register table at the top draws the visible rows and the overscan", 125, measured(0), 0, 10 + overscanRows],
    ["scrolled into the middle", 125, measured(30 + 1000), 50 - overscanRows, 60 + overscanRows],
    ["scrolled to the very end", 125, measured(30 + 125 * 20 - 200), 125 - 10 - overscanRows, 125],
    ["a scroll position past the end (the rows just got fewer) shows the last rows", 20, measured(5000), 20 - 10 - overscanRows, 20],
  ])("%s", (_name, count, v, first, end) => {
    const w = rowWindow(count, v);
    expect([w.first, w.end]).toEqual([first, end]);
    // The spacers keep the scrolled height what all rows would take, so the
    // scroll bar neither jumps nor shrinks as the window moves.
    expect(w.padTop + (w.end - w.first) * (v.rowHeight || 0) + w.padBottom).toBe(count * (v.rowHeight || 0));
  });

  it("always draws every row that is at least partly visible", () => {
    const count = 125;
    for (let scrollTop = 0; scrollTop <= 30 + count * 20; scrollTop += 7) {
      const v = measured(scrollTop);
      const w = rowWindow(count, v);
      const top = Math.max(0, scrollTop - v.headerHeight);
      const firstSeen = Math.min(count - 1, Math.floor(top / v.rowHeight));
      const lastSeen = Math.min(count - 1, Math.floor((top + v.height - 1) / v.rowHeight));
      expect(w.first).toBeLessThanOrEqual(firstSeen);
      expect(w.end).toBeGreaterThan(lastSeen);
      expect(w.end - w.first).toBeLessThanOrEqual(Math.ceil(v.height / v.rowHeight) + 2 * overscanRows + 1);
    }
  });
});
