import { describe, expect, it } from "vitest";
import { applyFormulaToSeries, chartDomain, niceNumber, niceTicks, timeLabelSpots } from "./chartMath";

describe("niceTicks", () => {
  const cases: [number, number, number, number[]][] = [
    [0, 100, 5, [0, 20, 40, 60, 80, 100]],
    [12, 17, 4, [12, 14, 16, 18]],
    [-3, 7, 5, [-4, -2, 0, 2, 4, 6, 8]],
    [5, 5, 4, [5]],
    [0, 1, 4, [0, 0.5, 1]],
    [0.1, 0.3, 4, [0.1, 0.15, 0.2, 0.25, 0.3]],
    [0, 65535, 5, [0, 20000, 40000, 60000, 80000]],
    [-1, -0.2, 4, [-1, -0.5, 0]],
  ];
  it.each(cases)("%s to %s with %s", (lo, hi, count, ticks) => {
    expect(niceTicks(lo, hi, count)).toEqual(ticks);
  });

  it("ends when the step is lost in the spacing of large doubles", () => {
    const lo = 1e20;
    const hi = 1e20 + 16384; // the next double after 1e20
    const ticks = niceTicks(lo, hi, 4);
    expect(ticks.length).toBeGreaterThanOrEqual(1);
    expect(ticks.length).toBeLessThanOrEqual(64);
    expect(ticks.every(Number.isFinite)).toBe(true);
  });

  it("keeps ticks of magnitudes where six-decimal rounding would overflow", () => {
    const ticks = niceTicks(1e303, 5e303, 5);
    expect(ticks.length).toBeGreaterThan(1);
    expect(ticks.every(Number.isFinite)).toBe(true);
  });
});

describe("niceNumber", () => {
  const cases: [number, boolean, number][] = [
    [0, true, 0],
    [1.4, true, 1],
    [1.5, true, 2],
    [2.9, true, 2],
    [3, true, 5],
    [7, true, 10],
    [1, false, 1],
    [1.01, false, 2],
    [2, false, 2],
    [5, false, 5],
    [5.1, false, 10],
    [340, false, 500],
    [0.034, true, 0.05],
  ];
  it.each(cases)("%s round=%s", (v, round, expected) => {
    expect(niceNumber(v, round)).toBeCloseTo(expected, 12);
  });
});

describe("chartDomain", () => {
  it("runs over the ticks when there are two or more, else over the values", () => {
    expect(chartDomain([0, 20, 40], 3, 38)).toEqual({ bottom: 0, top: 40, span: 40 });
    expect(chartDomain([7], 7, 7)).toEqual({ bottom: 7, top: 7, span: 0 });
    expect(chartDomain([], 2, 9)).toEqual({ bottom: 2, top: 9, span: 7 });
  });
});

describe("timeLabelSpots", () => {
  const cases: [number, string][] = [
    [0, ""],
    [1, "0start"],
    [2, "0start 1end"],
    [3, "0start 1middle 2end"],
    [5, "0start 1middle 2middle 3middle 4end"],
    [60, "0start 15middle 30middle 44middle 59end"],
  ];
  it.each(cases)("%s samples", (n, text) => {
    expect(timeLabelSpots(n).map((s) => `${s.index}${s.anchor}`).join(" ")).toBe(text);
  });
});

describe("applyFormulaToSeries", () => {
  it("scales each sample the formula is valid for and leaves the others", () => {
    expect(applyFormulaToSeries("1/x", [0, 4, 3])).toEqual([0, 0.25, 0.3333]);
    expect(applyFormulaToSeries("x/10", [100, 200])).toEqual([10, 20]);
    expect(applyFormulaToSeries("", [1, 2])).toEqual([1, 2]);
    expect(applyFormulaToSeries(undefined, [1, 2])).toEqual([1, 2]);
    expect(applyFormulaToSeries("2x", [1, 2])).toEqual([1, 2]);
  });
});
