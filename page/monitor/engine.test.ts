import { describe, expect, it } from "vitest";
import type { RegisterRow, TabRuntime } from "../types";
import { fileSuccess, historyLimit, initialTabRuntime, sameGlance, withHistory, type Reading } from "./engine";

const rowsOf = (start: number, values: number[]): RegisterRow[] => values.map((value, i) => ({ address: start + i, value }));
const reading = (timestamp: number, values: number[], start = 0): Reading => ({ rows: rowsOf(start, values), timestamp });
const withPast = (history: Record<number, number[]>, historyTimestamps: number[]): TabRuntime => ({
  ...initialTabRuntime,
  history,
  historyTimestamps,
});

describe("history of several readings at once", () => {
  const seventy = Array.from({ length: 70 }, (_, i) => reading(i + 1, [i, 100 + i]));
  it.each<[string, TabRuntime, Reading[], Record<number, number[]>, number[]]>([
    ["appends to the kept lists", withPast({ 0: [1, 2] }, [1, 2]), [reading(3, [3, 30]), reading(4, [4, 40])], { 0: [1, 2, 3, 4], 1: [30, 40] }, [1, 2, 3, 4]],
    [
      "keeps only the newest values past the limit",
      withPast({ 0: [-1] }, [0]),
      seventy,
      { 0: seventy.slice(10).map((_, i) => 10 + i), 1: seventy.slice(10).map((_, i) => 110 + i) },
      seventy.slice(10).map((r) => r.timestamp),
    ],
    [
      "an address missing from a reading starts again after it",
      withPast({ 0: [7], 1: [8] }, [1]),
      [reading(2, [1, 2]), reading(3, [3]), reading(4, [5, 6])],
      { 0: [7, 1, 3, 5], 1: [6] },
      [1, 2, 3, 4],
    ],
    ["an address missing from the last reading is dropped", withPast({ 0: [7], 1: [8] }, [1]), [reading(2, [1])], { 0: [7, 1] }, [1, 2]],
    ["rows out of address order", withPast({}, []), [{ rows: [{ address: 5, value: 1 }, { address: 4, value: 2 }], timestamp: 1 }, reading(2, [3, 4], 4)], { 4: [2, 3], 5: [1, 4] }, [1, 2]],
  ])("%s", (_label, rt, readings, history, timestamps) => {
    const out = withHistory(rt, readings);
    expect(out.history).toEqual(history);
    expect(out.historyTimestamps).toEqual(timestamps);
    expect(Object.values(out.history).every((l) => l.length <= historyLimit)).toBe(true);
  });

  it("leaves what it was given untouched and gives the same as filing each reading in turn", () => {
    const start = withPast({ 0: [9, 9], 1: [8] }, [5, 6]);
    const frozen = JSON.stringify(start);
    const readings = Array.from({ length: 75 }, (_, i) => reading(10 + i, i % 17 === 5 ? [i] : [i, -i]));
    const batched = withHistory(start, readings);
    const oneByOne = readings.reduce((rt, r) => fileSuccess(rt, r.rows, r.timestamp), start);
    expect(batched.history).toEqual(oneByOne.history);
    expect(batched.historyTimestamps).toEqual(oneByOne.historyTimestamps);
    expect(JSON.stringify(start)).toBe(frozen);
    expect(withHistory(start, [])).toBe(start);
  });

  it("filing one reading counts it and clears the last error", () => {
    const rt = fileSuccess({ ...initialTabRuntime, rxCount: 4, lastError: "Timeout" }, rowsOf(0, [5]), 77);
    expect(rt).toMatchObject({ rxCount: 5, lastError: "", lastUpdate: 77, rows: rowsOf(0, [5]), history: { 0: [5] }, historyTimestamps: [77] });
  });
});

describe("what the frame shows of every tab", () => {
  const base: TabRuntime = { ...initialTabRuntime, connStatus: "connected", rxCount: 3, rows: rowsOf(0, [1]) };
  it.each<[string, Partial<TabRuntime>, boolean]>([
    ["new values and counts", { rxCount: 9, txCount: 9, rows: rowsOf(0, [2]), lastUpdate: 5 }, true],
    ["a changed error text", { lastError: "b" }, true],
    ["a first error", { lastError: "Timeout" }, false],
    ["another connection state", { connStatus: "connecting" }, false],
    ["no rows any more", { rows: [] }, false],
    ["no reading yet", { rxCount: 0 }, false],
  ])("%s", (_label, change, same) => {
    const a = change.lastError === "b" ? { ...base, lastError: "a" } : base;
    expect(sameGlance(a, { ...a, ...change })).toBe(same);
  });
});
