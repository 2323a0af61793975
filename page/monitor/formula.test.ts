import { describe, expect, it } from "vitest";
import { evaluateFormula, formulaResultText, roundFormulaResult, tokenizeFormula } from "./formula";

describe("evaluateFormula", () => {
  // formula, x, expected result after rounding to four decimals (null: invalid)
  const cases: [string, number, number | null][] = [
    ["x/10", 123, 12.3],
    ["(x-32)*5/9", 100, 37.7778],
    ["X*2", 4, 8],
    ["2^3^2", 7, 512],
    ["-2^2", 7, -4],
    ["-x^2", 3, -9],
    ["2^-1", 7, 0.5],
    ["x*-1", 5, -5],
    ["--x", 5, 5],
    ["+-+x", 5, -5],
    ["x-1-1", 5, 3],
    ["x/2/2", 8, 2],
    ["1.2.3", 7, 1.2],
    [".5*x", 4, 2],
    ["5.*x", 2, 10],
    ["  x + 1\t", 1, 2],
    ["\u00a0x\u2003", 3, 3],
    // inside the text only blanks and tabs are skipped
    ["x\t/10", 123, 12.3],
    ["(x -\t32)\t*5/9", 212, 100],
    ["x\n/10", 1, null],
    ["", 1, null],
    ["   ", 1, null],
    ["2x", 1, null],
    ["x x", 1, null],
    ["x)", 1, null],
    ["((x)", 1, null],
    ["()", 1, null],
    ["x+", 1, null],
    ["*x", 1, null],
    ["1e3", 1, null],
    ["x,5", 1, null],
    ["y", 1, null],
    [".", 1, null],
    ["..5", 1, null],
    ["x\u00a0+1", 1, null],
    ["x/0", 1, null],
    ["x/(x-x)", 3, null],
    ["x/-0", 1, null],
    ["(-8)^(1/3)", 1, null],
    ["0^-1", 1, null],
    ["(0*-1)^-1", 1, null],
    ["x^400-x^400", 10, null],
    ["1/x^400", 10, 0],
    ["x^400/x^400", 10, null],
    ["1^(1/0)", 1, null],
    // only the final result is tested: an intermediate infinity may vanish
    ["0*x^400+1", 10, null],
    ["1/(1+x^400)", 10, 0],
    // x itself may be NaN or infinite
    ["x*0", NaN, null],
    ["x^0", NaN, 1],
    ["x*0", Infinity, null],
    ["1/x", Infinity, 0],
    ["x^0", -Infinity, 1],
    ["(x-x)^0", Infinity, 1],
    ["1/x", 0, null],
  ];
  it.each(cases)("%j with x=%s", (formula, x, expected) => {
    const v = evaluateFormula(formula, x);
    if (expected === null) expect(v).toBeNull();
    else {
      expect(v).not.toBeNull();
      expect(roundFormulaResult(v as number)).toBe(expected);
    }
  });

  it("gives none, not an exception, for every prefix of a valid formula", () => {
    const f = "(x-32)*5/9";
    for (let i = 0; i < f.length; i++) expect(() => evaluateFormula(f.slice(0, i), 1)).not.toThrow();
    expect(evaluateFormula("(x-32)*5", 1)).toBe(-155);
  });
});

describe("tokenizeFormula", () => {
  it("reads numbers by the longest leading decimal of a run of digits and points", () => {
    expect(tokenizeFormula("12.5.7+x^.25")).toEqual([
      { kind: "num", value: 12.5 },
      { kind: "op", op: "+" },
      { kind: "x" },
      { kind: "op", op: "^" },
      { kind: "num", value: 0.25 },
    ]);
    expect(tokenizeFormula("  ")).toEqual([]);
    expect(tokenizeFormula("x%2")).toBeNull();
    expect(tokenizeFormula(".x")).toBeNull();
  });
});

describe("rounding", () => {
  const cases: [number, number, string][] = [
    [0.00005, 0.0001, "0.0001"],
    [-0.00005, -0, "0"],
    [-0.00015, -0.0001, "-0.0001"],
    [1.00005, 1.0001, "1.0001"],
    [12.34565, 12.3456, "12.3456"],
    [1 / 3, 0.3333, "0.3333"],
    [12.3, 12.3, "12.3"],
    [2e304, Infinity, "Infinity"],
    [-2e304, -Infinity, "-Infinity"],
  ];
  it.each(cases)("%s", (v, rounded, text) => {
    expect(Object.is(roundFormulaResult(v), rounded)).toBe(true);
    expect(formulaResultText(v)).toBe(text);
  });
});
