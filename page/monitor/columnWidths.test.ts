import { describe, expect, it } from "vitest";
import type { DisplayMode } from "../types";
import {
  binChars,
  columnWidths,
  formulaResultChars,
  hexChars,
  tableShape,
  valueChars,
  type GlyphMetrics,
} from "./columnWidths";
import { decodeValue, displayModeLabels, formatValue, hexAndBinaryText, registersPerValue } from "./displayModes";
import { formulaResultText } from "./formula";

const modes = Object.keys(displayModeLabels) as DisplayMode[];

// Registers whose bytes, read in the mode's order, give these big-endian images.
function regsFor(mode: DisplayMode, bytes: number[]): number[] {
  const n = registersPerValue(mode);
  const swapBytes = /_(badc|dcba|badcfehg|hgfedcba)$/.test(mode);
  const swapWords = /_(cdab|dcba|ghefcdab|hgfedcba)$/.test(mode);
  const pairs: [number, number][] = [];
  for (let i = 0; i < 2 * n; i += 2) pairs.push([bytes[i] ?? 0, bytes[i + 1] ?? 0]);
  if (swapWords) pairs.reverse();
  return pairs.map(([a, b]) => (swapBytes ? (b << 8) | a : (a << 8) | b));
}
const f32 = (v: number) => {
  const d = new DataView(new ArrayBuffer(4));
  d.setFloat32(0, v);
  return [...new Uint8Array(d.buffer)];
};
const f64 = (v: number) => {
  const d = new DataView(new ArrayBuffer(8));
  d.setFloat64(0, v);
  return [...new Uint8Array(d.buffer)];
};

// xorshift32, seeded, so a failure can be reproduced
function randomBytes(seed: number, count: number): number[][] {
  let s = seed;
  const out: number[][] = [];
  for (let k = 0; k < count; k++) {
    const b: number[] = [];
    for (let i = 0; i < 8; i++) {
      s ^= s << 13;
      s ^= s >>> 17;
      s ^= s << 5;
      b.push(s & 0xff);
    }
    out.push(b);
  }
  return out;
}

const widest: number[][] = [
  [0x80, 0, 0, 0, 0, 0, 0, 0],
  [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  [0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  f32(-1.234567e20),
  f32(-1.234567e-6),
  f32(-3.4028235e38),
  f64(-1.23456789012345e-6),
  f64(-1.23456789012345e20),
  f64(-1.79769313486231e308),
  f64(-5e-324),
];

describe("the longest texts a column must hold", () => {
  it.each(modes)("%s: no Value, Hex or Binary text is longer than reserved, and the widest one is reached", (mode) => {
    let longest = 0;
    for (const bytes of [...widest, ...randomBytes(0x9e3779b9, 1000)]) {
      const regs = regsFor(mode, bytes);
      const value = formatValue(decodeValue(regs, mode), mode, regs);
      const { hex, bin } = hexAndBinaryText(regs, mode);
      expect(value.length, `${value} from ${regs}`).toBeLessThanOrEqual(valueChars(mode));
      expect(hex).toHaveLength(hexChars(regs.length));
      expect(bin).toHaveLength(binChars(regs.length));
      longest = Math.max(longest, value.length);
    }
    // A reserve that is too wide costs room; one that is too narrow cuts.
    expect(longest).toBe(valueChars(mode));
  });

  it.each([
    [-1.2345678901234567e300, 24],
    // rounding to four decimals can leave a digit far down: 1.0000000000000001e+21
    [1e21, 22],
    [-123456789012345680000, 22],
    [-0.00012345, 7],
    [-Infinity, 9],
    [12345678901.23456, 16],
  ])("a formula result of %s takes %s characters, at most the reserve", (v, chars) => {
    expect(formulaResultText(v)).toHaveLength(chars);
    expect(chars).toBeLessThanOrEqual(formulaResultChars);
  });
});

describe("columnWidths", () => {
  // Advances as the web view here draws them: 7 px digits, 8 px binary digits with their spacing.
  const m: GlyphMetrics = { cell: 7, value: 7, bin: 8, formula: 7, prompt: 136.5, invalid: 42 };
  const groups = (mode: DisplayMode, n: number, start = 0) =>
    Array.from({ length: n }, (_, i) => ({
      startAddress: start + i * registersPerValue(mode),
      regs: Array(registersPerValue(mode)).fill(0),
      mode,
    }));

  it.each<[string, ReturnType<typeof tableShape>, number[]]>([
    // The Part's least widths where the texts are short.
    ["16-bit unsigned, no formula", tableShape(false, groups("unsigned", 10), 10, 9, {}), [40, 80, 160, 160, 100, 168, 90, 173]],
    // 23 digits of a double, 71 binary digits, 18 hex digits, 11-character address
    ["64-bit double near the top", tableShape(false, groups("double_abcdefgh", 2, 65528), 8, 65535, {}), [40, 98, 160, 160, 182, 168, 147, 589]],
    // a formula may show a 24-character result
    ["a formula set", tableShape(false, groups("signed", 3), 3, 2, { 7: "x/10" }), [40, 80, 160, 160, 100, 199, 90, 173]],
    // 2,000 coils: four-digit positions, no Format, Hex or Binary column
    ["coils", tableShape(true, [], 2000, 1999, {}), [49, 80, 160, 100, 168]],
  ])("%s", (_name, shape, expected) => {
    expect(columnWidths(shape, m)).toEqual(expected);
  });

  it("takes the widest format of a table with overrides", () => {
    const mixed = [...groups("unsigned", 2), { startAddress: 2, regs: [0, 0], mode: "float_cdab" as DisplayMode }];
    const shape = tableShape(false, mixed, 4, 3, {});
    expect(shape).toMatchObject({ regs: 2, value: 22, addr: 3 });
    expect(columnWidths(shape, m).slice(4)).toEqual([175, 168, 91, 301]);
  });
});
