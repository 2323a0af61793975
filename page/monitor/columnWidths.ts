// Column widths of the register table. The table lays out with fixed widths,
// so a new reading never makes the web view measure every cell again; the
// widths come from the longest text each column can hold in the formats
// shown, times the advance of the font the web view really draws with,
// measured once from a hidden probe.
import { useCallback, useLayoutEffect, useState, type RefObject } from "react";
import type { DisplayMode, RegisterGroup } from "../types";
import { registersPerValue } from "./displayModes";

/** Pixels per character of each kind of cell text, and the widths of the fixed formula texts. */
export interface GlyphMetrics {
  cell: number; // 12 px monospace of the plain cells
  value: number; // the Value column's bold
  bin: number; // 11 px digits with their letter spacing
  formula: number; // a formula result
  prompt: number; // "Click to set formula", its text only
  invalid: number; // "Invalid"
}

// Until the probe has been measured (or where nothing is laid out): generous guesses.
export const fallbackMetrics: GlyphMetrics = { cell: 8, value: 8, bin: 8, formula: 8, prompt: 150, invalid: 50 };

const cellPadding = 20; // .reg-table td: 10 px on either side
const labelBox = 10; // .formula-label: 4 px padding and a 1 px border on either side
const slack = 1; // sub-pixel advances round up to a whole pixel in the cell
export const formulaResultChars = 24; // -1.2345678901234567e+300

/** Longest Value text of a format, in characters. */
export function valueChars(mode: DisplayMode): number {
  if (mode === "binary") return 19; // 0000 0000 0000 0000
  if (mode === "signed" || mode === "hex") return 6; // -32768, 0xFFFF
  if (mode === "unsigned") return 5;
  if (mode.startsWith("long_")) return 11; // -2147483648
  if (mode.startsWith("ulong_")) return 10; // 4294967295
  if (mode.startsWith("float_")) return 22; // -123456700000000000000
  if (mode.startsWith("double_")) return 23; // -0.00000123456789012345
  return 20; // -9223372036854775808, 18446744073709551615
}

export const hexChars = (regs: number) => 2 + 4 * regs;
export const binChars = (regs: number) => (regs === 1 ? 19 : 9 * 2 * regs - 1);

/** What the widths depend on; equal shapes give equal widths. */
export interface TableShape {
  isBit: boolean;
  regs: number; // the most registers of one group
  value: number; // the longest Value text
  idx: number; // characters of the last position
  addr: number; // characters of the widest address text
  formulas: boolean; // some formula result may show
}

export function tableShape(
  isBit: boolean,
  groups: readonly RegisterGroup[],
  rowCount: number,
  lastAddress: number,
  formulas: Readonly<Record<number, string>>,
): TableShape {
  let regs = 1;
  let value = isBit ? 1 : 0;
  for (const g of groups) {
    const n = registersPerValue(g.mode);
    if (n > regs) regs = n;
    const c = valueChars(g.mode);
    if (c > value) value = c;
  }
  const count = isBit ? rowCount : groups.length;
  // Addresses ascend: the last group's text is the widest.
  const last = groups.length > 0 ? groups[groups.length - 1] : undefined;
  const addr = last && last.regs.length > 1
    ? `${last.startAddress}-${last.startAddress + last.regs.length - 1}`.length
    : String(last ? last.startAddress : lastAddress).length;
  return { isBit, regs, value, idx: String(count).length, addr, formulas: Object.keys(formulas).length > 0 };
}

export function shapeKey(s: TableShape): string {
  return `${s.isBit ? "b" : "r"}${s.regs}:${s.value}:${s.idx}:${s.addr}:${s.formulas ? 1 : 0}`;
}

const px = (textWidth: number, min: number) => Math.max(min, Math.ceil(textWidth) + cellPadding + slack);

/** The widths in pixels, in column order (#, Address, Alias, [Format], Value, Formula, [Hex, Binary]). */
export function columnWidths(s: TableShape, m: GlyphMetrics): number[] {
  const formula = Math.max(
    px(m.prompt + labelBox, 150),
    px(m.invalid + labelBox, 150),
    s.formulas ? px(formulaResultChars * m.formula + labelBox, 150) : 0,
  );
  const idx = px(s.idx * m.cell, 40);
  const addr = px(s.addr * m.cell, 80);
  const value = px(s.value * m.value, 100);
  if (s.isBit) return [idx, addr, 160, value, formula];
  return [idx, addr, 160, 160, value, formula, px(hexChars(s.regs) * m.cell, 90), px(binChars(s.regs) * m.bin, 0)];
}

/** Measures the probe (see `GlyphProbe`) once it is laid out, and again when fonts finish loading. */
export function useGlyphMetrics(probeRef: RefObject<HTMLElement>): GlyphMetrics {
  const [metrics, setMetrics] = useState<GlyphMetrics | null>(null);
  const measure = useCallback(() => {
    const probe = probeRef.current;
    if (!probe) return;
    const w = (name: string) => {
      const e = probe.querySelector(`[data-probe="${name}"]`);
      return e ? e.getBoundingClientRect().width : 0;
    };
    const next: GlyphMetrics = {
      cell: w("cell") / 10,
      value: w("value") / 10,
      bin: w("bin") / 10,
      formula: w("formula") / 10,
      prompt: w("prompt"),
      invalid: w("invalid"),
    };
    // Nothing laid out (a hidden view): keep what there is.
    if (!(next.cell > 0 && next.bin > 0 && next.prompt > 0)) return;
    setMetrics((old) =>
      old && (Object.keys(next) as (keyof GlyphMetrics)[]).every((k) => old[k] === next[k]) ? old : next,
    );
  }, [probeRef]);

  useLayoutEffect(() => {
    if (!metrics) measure();
  });
  useLayoutEffect(() => {
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    if (!fonts || typeof fonts.addEventListener !== "function") return;
    fonts.addEventListener("loadingdone", measure);
    return () => fonts.removeEventListener("loadingdone", measure);
  }, [measure]);
  return metrics ?? fallbackMetrics;
}
