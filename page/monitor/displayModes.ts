// The register display formats: how one, two or four consecutive registers
// form a value, and how that value and its raw bits are written.
import type { DisplayMode, RegisterGroup, RegisterRow } from "../types";

export interface DisplayModeEntry {
  key: DisplayMode;
  label: string;
}

export interface DisplayModeGroup {
  label: string;
  modes: DisplayModeEntry[];
}

export const displayModeGroups: DisplayModeGroup[] = [
  {
    label: "16-bit",
    modes: [
      { key: "signed", label: "Signed" },
      { key: "unsigned", label: "Unsigned" },
      { key: "hex", label: "Hex" },
      { key: "binary", label: "Binary" },
    ],
  },
  {
    label: "32-bit Integer (Signed)",
    modes: [
      { key: "long_abcd", label: "Int32 AB CD" },
      { key: "long_cdab", label: "Int32 CD AB" },
      { key: "long_badc", label: "Int32 BA DC" },
      { key: "long_dcba", label: "Int32 DC BA" },
    ],
  },
  {
    label: "32-bit Integer (Unsigned)",
    modes: [
      { key: "ulong_abcd", label: "UInt32 AB CD" },
      { key: "ulong_cdab", label: "UInt32 CD AB" },
      { key: "ulong_badc", label: "UInt32 BA DC" },
      { key: "ulong_dcba", label: "UInt32 DC BA" },
    ],
  },
  {
    label: "32-bit Float",
    modes: [
      { key: "float_abcd", label: "Float AB CD" },
      { key: "float_cdab", label: "Float CD AB" },
      { key: "float_badc", label: "Float BA DC" },
      { key: "float_dcba", label: "Float DC BA" },
    ],
  },
  {
    label: "64-bit Integer (Signed)",
    modes: [
      { key: "int64_abcdefgh", label: "Int64 AB CD EF GH" },
      { key: "int64_ghefcdab", label: "Int64 GH EF CD AB" },
      { key: "int64_badcfehg", label: "Int64 BA DC FE HG" },
      { key: "int64_hgfedcba", label: "Int64 HG FE DC BA" },
    ],
  },
  {
    label: "64-bit Integer (Unsigned)",
    modes: [
      { key: "uint64_abcdefgh", label: "UInt64 AB CD EF GH" },
      { key: "uint64_ghefcdab", label: "UInt64 GH EF CD AB" },
      { key: "uint64_badcfehg", label: "UInt64 BA DC FE HG" },
      { key: "uint64_hgfedcba", label: "UInt64 HG FE DC BA" },
    ],
  },
  {
    label: "64-bit Double",
    modes: [
      { key: "double_abcdefgh", label: "Double AB CD EF GH" },
      { key: "double_ghefcdab", label: "Double GH EF CD AB" },
      { key: "double_badcfehg", label: "Double BA DC FE HG" },
      { key: "double_hgfedcba", label: "Double HG FE DC BA" },
    ],
  },
];

export const displayModeLabels: Record<DisplayMode, string> = Object.fromEntries(
  displayModeGroups.flatMap((g) => g.modes.map((m) => [m.key, m.label])),
) as Record<DisplayMode, string>;

export const byteSwapModes: ReadonlySet<DisplayMode> = new Set<DisplayMode>([
  "long_badc", "long_dcba", "ulong_badc", "ulong_dcba", "float_badc", "float_dcba",
  "int64_badcfehg", "int64_hgfedcba", "uint64_badcfehg", "uint64_hgfedcba",
  "double_badcfehg", "double_hgfedcba",
]);

export const wordSwapModes: ReadonlySet<DisplayMode> = new Set<DisplayMode>([
  "long_cdab", "long_dcba", "ulong_cdab", "ulong_dcba", "float_cdab", "float_dcba",
  "int64_ghefcdab", "int64_hgfedcba", "uint64_ghefcdab", "uint64_hgfedcba",
  "double_ghefcdab", "double_hgfedcba",
]);

export interface DisplayModeOption {
  value: string;
  label: string;
}

export interface DisplayModeItemGroup {
  label: string;
  options: DisplayModeOption[];
}

// Items in the shape the shared drop-down list takes.
export const displayModeItems: DisplayModeItemGroup[] = displayModeGroups.map((g) => ({
  label: g.label,
  options: g.modes.map((m) => ({ value: m.key, label: m.label })),
}));

// Own-property check: "toString" or "__proto__" must not pass as a mode.
export function isDisplayMode(text: unknown): text is DisplayMode {
  return typeof text === "string" && Object.prototype.hasOwnProperty.call(displayModeLabels, text);
}

export function registersPerValue(mode: DisplayMode): 1 | 2 | 4 {
  if (mode.startsWith("double_") || mode.startsWith("int64_") || mode.startsWith("uint64_")) return 4;
  if (mode.startsWith("long_") || mode.startsWith("ulong_") || mode.startsWith("float_")) return 2;
  return 1;
}

export function orderedBytes(regs: readonly number[], mode: DisplayMode): number[] {
  const swapBytes = byteSwapModes.has(mode);
  const pairs: [number, number][] = regs.map((r) => {
    const hi = (r >> 8) & 0xff;
    const lo = r & 0xff;
    return swapBytes ? [lo, hi] : [hi, lo];
  });
  if (wordSwapModes.has(mode)) pairs.reverse();
  return pairs.flat();
}

function bytesView(regs: readonly number[], mode: DisplayMode): DataView {
  const bytes = orderedBytes(regs, mode);
  const view = new DataView(new ArrayBuffer(Math.max(bytes.length, 8)));
  bytes.forEach((b, i) => view.setUint8(i, b));
  return view;
}

export function decodeValue(regs: readonly number[], mode: DisplayMode): number {
  const first = (regs[0] ?? 0) & 0xffff;
  if (mode === "signed") return first >= 32768 ? first - 65536 : first;
  if (mode === "unsigned" || mode === "hex" || mode === "binary") return first;
  const view = bytesView(regs, mode);
  if (mode.startsWith("long_")) return view.getInt32(0);
  if (mode.startsWith("ulong_")) return view.getUint32(0);
  if (mode.startsWith("float_")) return view.getFloat32(0);
  // Number(bigint) rounds to nearest, ties to even: the only precision loss.
  if (mode.startsWith("int64_")) return Number(view.getBigInt64(0));
  if (mode.startsWith("uint64_")) return Number(view.getBigUint64(0));
  return view.getFloat64(0);
}

// The page's one way of writing a number. The language's own conversion
// already is the shortest round-tripping text in exactly this layout, and
// writes -0 as 0.
export function numberText(value: number): string {
  return String(value);
}

function low16(value: number): number {
  if (!Number.isFinite(value)) return 0;
  // % is exact on doubles, so this holds for magnitudes beyond 2^53 too.
  const r = Math.trunc(value) % 65536;
  return r < 0 ? r + 65536 : r + 0;
}

function hex4(v: number): string {
  return v.toString(16).toUpperCase().padStart(4, "0");
}

function bin16(v: number): string {
  const s = v.toString(2).padStart(16, "0");
  return `${s.slice(0, 4)} ${s.slice(4, 8)} ${s.slice(8, 12)} ${s.slice(12, 16)}`;
}

export function formatValue(value: number, mode: DisplayMode, regs?: readonly number[]): string {
  if (mode === "hex") return "0x" + hex4(low16(value));
  if (mode === "binary") return bin16(low16(value));
  if (regs && (mode.startsWith("int64_") || mode.startsWith("uint64_"))) {
    const view = bytesView(regs, mode);
    return (mode.startsWith("int64_") ? view.getBigInt64(0) : view.getBigUint64(0)).toString();
  }
  const isFloat = mode.startsWith("float_");
  if (isFloat || mode.startsWith("double_")) {
    if (!Number.isFinite(value)) return numberText(value);
    // toPrecision rounds the exact binary value, halves away from zero.
    return numberText(Number(value.toPrecision(isFloat ? 7 : 15)));
  }
  return numberText(value);
}

export function groupRegisters(
  rows: readonly RegisterRow[],
  globalMode: DisplayMode,
  overrides: Readonly<Record<number, DisplayMode>>,
): RegisterGroup[] {
  const groups: RegisterGroup[] = [];
  let i = 0;
  while (i < rows.length) {
    const address = rows[i].address;
    const override = Object.prototype.hasOwnProperty.call(overrides, address) ? overrides[address] : undefined;
    const mode = override ?? globalMode;
    const n = registersPerValue(mode);
    if (rows.length - i < n) break;
    const regs: number[] = [];
    for (let k = 0; k < n; k++) regs.push(rows[i + k].value);
    groups.push({ startAddress: address, regs, mode });
    i += n;
  }
  return groups;
}

export function hexAndBinaryText(regs: readonly number[], mode: DisplayMode): { hex: string; bin: string } {
  if (registersPerValue(mode) > 1) {
    const bytes = orderedBytes(regs, mode);
    return {
      hex: "0x" + bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(""),
      bin: bytes.map((b) => b.toString(2).padStart(8, "0")).join(" "),
    };
  }
  const r = (regs[0] ?? 0) & 0xffff;
  return { hex: "0x" + hex4(r), bin: bin16(r) };
}
