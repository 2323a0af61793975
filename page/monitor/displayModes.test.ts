import { describe, expect, it } from "vitest";
import type { DisplayMode } from "../types";
import {
  decodeValue,
  displayModeGroups,
  displayModeItems,
  displayModeLabels,
  formatValue,
  groupRegisters,
  hexAndBinaryText,
  isDisplayMode,
  numberText,
  orderedBytes,
  registersPerValue,
} from "./displayModes";

const hexBytes = (bytes: number[]) => bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");

describe("decoding table", () => {
  // registers, mode, decoded value, Value column, bytes in order (null: 16-bit, Hex column given instead)
  const cases: [number[], DisplayMode, number, string, string][] = [
    [[0x8000], "signed", -32768, "-32768", "0x8000"],
    [[0xffff], "signed", -1, "-1", "0xFFFF"],
    [[0x1234], "hex", 4660, "0x1234", "0x1234"],
    [[0x1234], "unsigned", 4660, "4660", "0x1234"],
    [[0x1234], "binary", 4660, "0001 0010 0011 0100", "0x1234"],
    [[0x1234, 0x5678], "long_abcd", 0x12345678, "305419896", "12 34 56 78"],
    [[0x1234, 0x5678], "long_cdab", 0x56781234, "1450709556", "56 78 12 34"],
    [[0x1234, 0x5678], "long_badc", 0x34127856, "873625686", "34 12 78 56"],
    [[0x1234, 0x5678], "long_dcba", 0x78563412, "2018915346", "78 56 34 12"],
    [[0x1234, 0x5678], "ulong_abcd", 0x12345678, "305419896", "12 34 56 78"],
    [[0x1234, 0x5678], "ulong_cdab", 0x56781234, "1450709556", "56 78 12 34"],
    [[0x1234, 0x5678], "ulong_badc", 0x34127856, "873625686", "34 12 78 56"],
    [[0x1234, 0x5678], "ulong_dcba", 0x78563412, "2018915346", "78 56 34 12"],
    [[0xffff, 0xffff], "long_abcd", -1, "-1", "FF FF FF FF"],
    [[0xffff, 0xffff], "ulong_abcd", 4294967295, "4294967295", "FF FF FF FF"],
    [[0x3f80, 0x0000], "float_abcd", 1, "1", "3F 80 00 00"],
    [[0x0000, 0x3f80], "float_cdab", 1, "1", "3F 80 00 00"],
    [[0x803f, 0x0000], "float_badc", 1, "1", "3F 80 00 00"],
    [[0x0000, 0x803f], "float_dcba", 1, "1", "3F 80 00 00"],
    [[0x4049, 0x0fdb], "float_abcd", 3.1415927410125732, "3.141593", "40 49 0F DB"],
    [[0x4b80, 0x0000], "float_abcd", 16777216, "16777220", "4B 80 00 00"],
    [[0x7fc0, 0x0000], "float_abcd", NaN, "NaN", "7F C0 00 00"],
    [[0xff80, 0x0000], "float_abcd", -Infinity, "-Infinity", "FF 80 00 00"],
    [[0x7f80, 0x0000], "float_abcd", Infinity, "Infinity", "7F 80 00 00"],
    [[0x7fff, 0xffff, 0xffff, 0xffff], "int64_abcdefgh", 9223372036854775808, "9223372036854775807", "7F FF FF FF FF FF FF FF"],
    [[0xffff, 0xffff, 0xffff, 0xffff], "int64_abcdefgh", -1, "-1", "FF FF FF FF FF FF FF FF"],
    [[0xffff, 0xffff, 0xffff, 0xffff], "uint64_abcdefgh", 18446744073709551616, "18446744073709551615", "FF FF FF FF FF FF FF FF"],
    [[0x8000, 0x0000, 0x0000, 0x0001], "int64_abcdefgh", -9223372036854775808, "-9223372036854775807", "80 00 00 00 00 00 00 01"],
    [[0x0000, 0x0000, 0x0000, 0xf03f], "double_hgfedcba", 1, "1", "3F F0 00 00 00 00 00 00"],
    [[0x0000, 0x0000, 0x0000, 0x3ff0], "double_ghefcdab", 1, "1", "3F F0 00 00 00 00 00 00"],
    [[0xf03f, 0x0000, 0x0000, 0x0000], "double_badcfehg", 1, "1", "3F F0 00 00 00 00 00 00"],
    [[0x4009, 0x21fb, 0x5444, 0x2d18], "double_abcdefgh", Math.PI, "3.14159265358979", "40 09 21 FB 54 44 2D 18"],
    [[0x7ff8, 0x0000, 0x0000, 0x0000], "double_abcdefgh", NaN, "NaN", "7F F8 00 00 00 00 00 00"],
    // 2^53 + 1 is the first integer a double cannot hold: the Value column keeps it.
    [[0x0020, 0x0000, 0x0000, 0x0001], "uint64_abcdefgh", 9007199254740992, "9007199254740993", "00 20 00 00 00 00 00 01"],
    // 2^53 + 3 lies halfway between two doubles: ties go to the even significand.
    [[0x0020, 0x0000, 0x0000, 0x0003], "uint64_abcdefgh", 9007199254740996, "9007199254740995", "00 20 00 00 00 00 00 03"],
  ];

  it.each(cases)("%j as %s", (regs, mode, decoded, valueText, bytesOrHex) => {
    const v = decodeValue(regs, mode);
    expect(Object.is(v, decoded)).toBe(true);
    expect(formatValue(v, mode, regs)).toBe(valueText);
    const { hex, bin } = hexAndBinaryText(regs, mode);
    if (registersPerValue(mode) === 1) {
      expect(hex).toBe(bytesOrHex);
    } else {
      const bytes = orderedBytes(regs, mode);
      expect(hexBytes(bytes)).toBe(bytesOrHex);
      expect(hex).toBe("0x" + bytesOrHex.replace(/ /g, ""));
      expect(bin).toBe(bytes.map((b) => b.toString(2).padStart(8, "0")).join(" "));
    }
  });

  // Registers 0x0102, 0x0304 (, 0x0506, 0x0708) in every multi-register mode:
  // its bytes in order, and for the integer modes the exact Value column,
  // which is those bytes read as one big-endian number.
  const abcd = "01 02 03 04", cdab = "03 04 01 02", badc = "02 01 04 03", dcba = "04 03 02 01";
  const abcdefgh = "01 02 03 04 05 06 07 08", ghefcdab = "07 08 05 06 03 04 01 02";
  const badcfehg = "02 01 04 03 06 05 08 07", hgfedcba = "08 07 06 05 04 03 02 01";
  const orders: [DisplayMode, string][] = [
    ["long_abcd", abcd], ["long_cdab", cdab], ["long_badc", badc], ["long_dcba", dcba],
    ["ulong_abcd", abcd], ["ulong_cdab", cdab], ["ulong_badc", badc], ["ulong_dcba", dcba],
    ["float_abcd", abcd], ["float_cdab", cdab], ["float_badc", badc], ["float_dcba", dcba],
    ["int64_abcdefgh", abcdefgh], ["int64_ghefcdab", ghefcdab], ["int64_badcfehg", badcfehg], ["int64_hgfedcba", hgfedcba],
    ["uint64_abcdefgh", abcdefgh], ["uint64_ghefcdab", ghefcdab], ["uint64_badcfehg", badcfehg], ["uint64_hgfedcba", hgfedcba],
    ["double_abcdefgh", abcdefgh], ["double_ghefcdab", ghefcdab], ["double_badcfehg", badcfehg], ["double_hgfedcba", hgfedcba],
  ];
  it.each(orders)("orders the bytes of %s as %s", (mode, bytes) => {
    const regs = [0x0102, 0x0304, 0x0506, 0x0708].slice(0, registersPerValue(mode));
    expect(hexBytes(orderedBytes(regs, mode))).toBe(bytes);
    if (!/^(float|double)_/.test(mode)) {
      expect(formatValue(decodeValue(regs, mode), mode, regs)).toBe(BigInt("0x" + bytes.replace(/ /g, "")).toString());
    }
  });

  it("writes the raw bits of a 16-bit group whatever the value kind", () => {
    expect(hexAndBinaryText([0xffff], "signed")).toEqual({ hex: "0xFFFF", bin: "1111 1111 1111 1111" });
    expect(hexAndBinaryText([0x1234], "hex")).toEqual({ hex: "0x1234", bin: "0001 0010 0011 0100" });
    expect(hexAndBinaryText([0x0001, 0x8000], "float_abcd")).toEqual({
      hex: "0x00018000",
      bin: "00000000 00000001 10000000 00000000",
    });
  });
});

describe("formatValue", () => {
  const cases: [number, DisplayMode, string][] = [
    [-1.5, "hex", "0xFFFF"],
    [70000, "hex", "0x1170"],
    [NaN, "hex", "0x0000"],
    [-Infinity, "hex", "0x0000"],
    [2 ** 64 + 2 ** 12, "hex", "0x1000"],
    [-0.5, "hex", "0x0000"],
    [65536, "binary", "0000 0000 0000 0000"],
    [4660, "binary", "0001 0010 0011 0100"],
    [-2, "binary", "1111 1111 1111 1110"],
    // without registers a 64-bit integer mode writes the double
    [9223372036854775807, "int64_abcdefgh", "9223372036854776000"],
    [18446744073709551615, "uint64_hgfedcba", "18446744073709552000"],
    [-5, "long_abcd", "-5"],
    [123.456789, "float_abcd", "123.4568"],
    [0.1 + 0.2, "double_abcdefgh", "0.3"],
    [1.23456789012345678, "double_abcdefgh", "1.23456789012346"],
    [3.4028234663852886e38, "float_abcd", "3.402823e+38"],
    [1.5e-7, "float_abcd", "1.5e-7"],
    [-2.5e-8, "float_dcba", "-2.5e-8"],
    // exactly halfway (in binary, 0.5 and 1.25 are exact) goes to the larger magnitude
    // 1.0000015 is stored a little below the half, 1.0000005 a little above it
    [1.0000015, "float_abcd", "1.000001"],
    [1.0000005, "float_abcd", "1.000001"],
    [1234567.5, "float_abcd", "1234568"],
    [-1234567.5, "float_abcd", "-1234568"],
    [-0, "float_abcd", "0"],
    [Infinity, "double_abcdefgh", "Infinity"],
  ];
  it.each(cases)("%s in %s", (v, mode, text) => {
    expect(formatValue(v, mode)).toBe(text);
  });
});

describe("numberText layout", () => {
  const cases: [number, string][] = [
    [1234, "1234"],
    [2 ** 64, "18446744073709552000"],
    [1234.5, "1234.5"],
    [0.000001, "0.000001"],
    [1e21, "1e+21"],
    [1.5e-7, "1.5e-7"],
    [3.402823e38, "3.402823e+38"],
    [1e20, "100000000000000000000"],
    [123456789012345680000, "123456789012345680000"],
    [0.0000012, "0.0000012"],
    [-0.5, "-0.5"],
    [NaN, "NaN"],
    [Infinity, "Infinity"],
    [-Infinity, "-Infinity"],
    [0, "0"],
    [-0, "0"],
    [5e-324, "5e-324"],
    [Number.MAX_VALUE, "1.7976931348623157e+308"],
    [0.1, "0.1"],
  ];
  it.each(cases)("%s", (v, text) => {
    expect(numberText(v)).toBe(text);
  });

  it("reads back as the same double for random bit patterns", () => {
    // xorshift64*, seeded, so a failure can be reproduced
    let state = 0x9e3779b97f4a7c15n;
    const mask = (1n << 64n) - 1n;
    const next = () => {
      state ^= state >> 12n;
      state ^= (state << 25n) & mask;
      state ^= state >> 27n;
      return (state * 0x2545f4914f6cdd1dn) & mask;
    };
    const view = new DataView(new ArrayBuffer(8));
    let checked = 0;
    for (let i = 0; i < 4000; i++) {
      view.setBigUint64(0, next());
      const v = view.getFloat64(0);
      if (!Number.isFinite(v) || Object.is(v, -0)) continue;
      const text = numberText(v);
      expect(text).toMatch(/^-?(\d+(\.\d+)?|\d(\.\d+)?e[+-]\d+)$/);
      expect(Number(text)).toBe(v);
      checked++;
    }
    expect(checked).toBeGreaterThan(3900);
  });
});

describe("groupRegisters", () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ address: i, value: 100 + i }));
  const shape = (groups: ReturnType<typeof groupRegisters>) =>
    groups.map((g) => `${g.startAddress}:${g.regs.length}:${g.mode}`);
  const cases: [string, number, DisplayMode, Record<number, DisplayMode>, string[]][] = [
    ["override that does not fit ends the walk", 10, "unsigned", { 9: "float_abcd" },
      Array.from({ length: 9 }, (_, i) => `${i}:1:unsigned`)],
    ["global float with one left over", 5, "float_abcd", {}, ["0:2:float_abcd", "2:2:float_abcd"]],
    ["override in the middle", 6, "float_abcd", { 2: "unsigned" },
      ["0:2:float_abcd", "2:1:unsigned", "3:2:float_abcd"]],
    ["override inside a group is ignored", 4, "float_abcd", { 1: "unsigned" }, ["0:2:float_abcd", "2:2:float_abcd"]],
    ["no rows", 0, "double_abcdefgh", {}, []],
    ["64-bit with three left over", 7, "int64_abcdefgh", {}, ["0:4:int64_abcdefgh"]],
    ["a smaller group is never tried", 3, "unsigned", { 1: "int64_abcdefgh" }, ["0:1:unsigned"]],
  ];
  it.each(cases)("%s", (_name, n, mode, overrides, expected) => {
    const groups = groupRegisters(rows(n), mode, overrides);
    expect(shape(groups)).toEqual(expected);
    for (const g of groups) expect(g.regs).toEqual(g.regs.map((_, k) => 100 + g.startAddress + k));
  });

  it("takes the rows' own addresses, not their positions", () => {
    const groups = groupRegisters([{ address: 40, value: 1 }, { address: 41, value: 2 }, { address: 42, value: 3 }], "unsigned", { 41: "long_abcd" });
    expect(shape(groups)).toEqual(["40:1:unsigned", "41:2:long_abcd"]);
  });
});

describe("mode list", () => {
  it("holds 28 keys in seven groups of four, in list order", () => {
    expect(displayModeGroups.map((g) => g.modes.length)).toEqual([4, 4, 4, 4, 4, 4, 4]);
    const keys = Object.keys(displayModeLabels);
    expect(keys).toHaveLength(28);
    expect(keys.slice(0, 5)).toEqual(["signed", "unsigned", "hex", "binary", "long_abcd"]);
    expect(displayModeItems[6]).toEqual({
      label: "64-bit Double",
      options: [
        { value: "double_abcdefgh", label: "Double AB CD EF GH" },
        { value: "double_ghefcdab", label: "Double GH EF CD AB" },
        { value: "double_badcfehg", label: "Double BA DC FE HG" },
        { value: "double_hgfedcba", label: "Double HG FE DC BA" },
      ],
    });
    for (const k of keys) expect(registersPerValue(k as DisplayMode)).toBe(k.startsWith("long_") || k.startsWith("ulong_") || k.startsWith("float_") ? 2 : /^(double|int64|uint64)_/.test(k) ? 4 : 1);
  });

  it("labels every mode as the format lists show it", () => {
    expect(displayModeLabels).toEqual({
      signed: "Signed", unsigned: "Unsigned", hex: "Hex", binary: "Binary",
      long_abcd: "Int32 AB CD", long_cdab: "Int32 CD AB", long_badc: "Int32 BA DC", long_dcba: "Int32 DC BA",
      ulong_abcd: "UInt32 AB CD", ulong_cdab: "UInt32 CD AB", ulong_badc: "UInt32 BA DC", ulong_dcba: "UInt32 DC BA",
      float_abcd: "Float AB CD", float_cdab: "Float CD AB", float_badc: "Float BA DC", float_dcba: "Float DC BA",
      int64_abcdefgh: "Int64 AB CD EF GH", int64_ghefcdab: "Int64 GH EF CD AB",
      int64_badcfehg: "Int64 BA DC FE HG", int64_hgfedcba: "Int64 HG FE DC BA",
      uint64_abcdefgh: "UInt64 AB CD EF GH", uint64_ghefcdab: "UInt64 GH EF CD AB",
      uint64_badcfehg: "UInt64 BA DC FE HG", uint64_hgfedcba: "UInt64 HG FE DC BA",
      double_abcdefgh: "Double AB CD EF GH", double_ghefcdab: "Double GH EF CD AB",
      double_badcfehg: "Double BA DC FE HG", double_hgfedcba: "Double HG FE DC BA",
    });
    expect(displayModeGroups.map((g) => g.label)).toEqual([
      "16-bit", "32-bit Integer (Signed)", "32-bit Integer (Unsigned)", "32-bit Float",
      "64-bit Integer (Signed)", "64-bit Integer (Unsigned)", "64-bit Double",
    ]);
    // The lists show the same labels, in the same order.
    expect(displayModeItems.flatMap((g) => g.options.map((o) => `${o.value}=${o.label}`))).toEqual(
      Object.entries(displayModeLabels).map(([k, l]) => `${k}=${l}`),
    );
  });

  it.each([
    ["float_abcd", true],
    ["uint64_hgfedcba", true],
    ["Float_abcd", false],
    ["float_abcd ", false],
    ["float", false],
    ["toString", false],
    ["__proto__", false],
    ["", false],
  ])("isDisplayMode(%j) is %s", (text, ok) => {
    expect(isDisplayMode(text)).toBe(ok);
  });
});
