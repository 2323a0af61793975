import { describe, expect, it } from "vitest";
import {
  clampInterval,
  clampPageStart,
  generatorBadge,
  initialGenerator,
  intervalText,
  isGeneratedRow,
  lowPortSuffix,
  parseEditorValue,
  startErrorText,
  toggleGeneratorTable,
  visibleRows,
  type ServerSnapshot,
} from "./serverLogic";

describe("simulator view rules", () => {
  it.each([
    [70000, 65504],
    [-40, 0],
    [65504, 65504],
    [65505, 65504],
    [12.7, 12],
    [NaN, 0],
    [0, 0],
  ])("page start for %s is %s", (typed, start) => {
    expect(clampPageStart(typed)).toBe(start);
  });

  it.each([
    ["12abc", 12],
    ["  42", 42],
    ["+7", 7],
    ["65535", 65535],
    ["0", 0],
    ["70000", null],
    ["65536", null],
    ["-1", null],
    ["abc", null],
    ["", null],
    ["0x10", 0],
  ])("editor text %j commits %s", (text, value) => {
    expect(parseEditorValue(text)).toBe(value);
  });

  it("adds the low-port suffix only below 1024", () => {
    expect(startErrorText("Cannot bind to port 502: in use", 502)).toBe("Cannot bind to port 502: in use" + lowPortSuffix);
    expect(startErrorText("Cannot bind to port 5021: in use", 5021)).toBe("Cannot bind to port 5021: in use");
    expect(lowPortSuffix.startsWith(" — ports below 1024")).toBe(true);
  });

  it("cuts a page of 32 rows from the selected table, bits as 0 or 1", () => {
    const n = 65536;
    const snap: ServerSnapshot = {
      coils: Array.from({ length: n }, (_, i) => i % 2 === 1),
      discrete_inputs: new Array(n).fill(false),
      holding_registers: Array.from({ length: n }, (_, i) => i % 65536),
      input_registers: new Array(n).fill(0),
    };
    const last = visibleRows(snap, "holding_registers", 65504);
    expect(last).toHaveLength(32);
    expect(last[0]).toEqual({ address: 65504, value: 65504 });
    expect(last[31]).toEqual({ address: 65535, value: 65535 });
    expect(visibleRows(snap, "coils", 10).slice(0, 2)).toEqual([
      { address: 10, value: 0 },
      { address: 11, value: 1 },
    ]);
    expect(visibleRows(null, "coils", 0)).toEqual([]);
  });
});

describe("value generator rules", () => {
  it.each([
    [1000, "1s"],
    [2500, "2.5s"],
    [5000, "5s"],
    [250, "250ms"],
    [100, "100ms"],
    [999, "999ms"],
  ])("interval %s reads %s", (ms, text) => {
    expect(intervalText(ms)).toBe(text);
  });

  it.each([
    [50, 100],
    [0, 100],
    [NaN, 100],
    [2500, 2500],
    [60000, 60000],
    // 2^31 ms and more would make the timer fire back to back
    [60001, 60000],
    [2 ** 31, 60000],
    [Infinity, 60000],
  ])("typed interval %s becomes %s", (typed, ms) => {
    expect(clampInterval(typed)).toBe(ms);
  });

  it("keeps ticked tables in ticking order and never clears the last one", () => {
    let t = toggleGeneratorTable(["holding_registers"], "coils");
    t = toggleGeneratorTable(t, "input_registers");
    expect(t).toEqual(["holding_registers", "coils", "input_registers"]);
    t = toggleGeneratorTable(t, "holding_registers");
    expect(t).toEqual(["coils", "input_registers"]);
    t = toggleGeneratorTable(toggleGeneratorTable(t, "coils"), "input_registers");
    expect(t).toEqual(["input_registers"]);
  });

  it("shows the badge of the defaults and of a changed state", () => {
    expect(generatorBadge(initialGenerator)).toBe("Randomizing every 1s · addr 0–9 · 1 type(s)");
    expect(
      generatorBadge({ ...initialGenerator, interval: 250, start: 100, count: 1, tables: ["coils", "holding_registers"] }),
    ).toBe("Randomizing every 250ms · addr 100–100 · 2 type(s)");
  });

  it.each([
    [true, "holding_registers", 0, true],
    [true, "holding_registers", 9, true],
    [true, "holding_registers", 10, false],
    [true, "coils", 0, false],
    [false, "holding_registers", 0, false],
  ] as const)("on=%s table %s address %s marked=%s", (on, key, address, marked) => {
    expect(isGeneratedRow({ ...initialGenerator, on }, key, address)).toBe(marked);
  });
});
