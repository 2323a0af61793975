// Rules of the simulator view and its value generator, apart from rendering.

export type ServerTableKey = "holding_registers" | "input_registers" | "coils" | "discrete_inputs";

export interface ServerTable {
  key: ServerTableKey;
  label: string;
  hint: string;
  readOnly: boolean;
}

export const serverTables: ServerTable[] = [
  { key: "holding_registers", label: "Holding Registers", hint: "FC03/FC06/FC16", readOnly: false },
  { key: "input_registers", label: "Input Registers", hint: "FC04", readOnly: true },
  { key: "coils", label: "Coils", hint: "FC01/FC05/FC15", readOnly: false },
  { key: "discrete_inputs", label: "Discrete Inputs", hint: "FC02", readOnly: true },
];

export const serverPageSize = 32;
const lastPageStart = 65536 - serverPageSize;

export function isBitTable(key: ServerTableKey): boolean {
  return key === "coils" || key === "discrete_inputs";
}

/** The back end's snapshot of the four tables. */
export interface ServerSnapshot {
  coils: boolean[];
  discrete_inputs: boolean[];
  holding_registers: number[];
  input_registers: number[];
}

export interface ServerRow {
  address: number;
  value: number;
}

/** The 32 rows of one page; nothing before the first snapshot. */
export function visibleRows(snap: ServerSnapshot | null, key: ServerTableKey, start: number): ServerRow[] {
  if (!snap) return [];
  const table = snap[key] as ArrayLike<number | boolean> | undefined;
  if (!table) return [];
  const rows: ServerRow[] = [];
  const end = Math.min(start + serverPageSize, table.length);
  for (let a = start; a < end; a++) rows.push({ address: a, value: Number(table[a]) });
  return rows;
}

/** The page start for a typed number: whole, and always a full page of 32 rows. */
export function clampPageStart(n: number): number {
  if (!Number.isFinite(n)) return n === Infinity ? lastPageStart : 0;
  return Math.min(lastPageStart, Math.max(0, Math.trunc(n)));
}

export const lowPortSuffix =
  " — ports below 1024 require admin privileges on macOS and are blocked entirely in the App Store (sandboxed) build. Try a port of 1024 or higher, e.g. 5020.";

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function startErrorText(e: unknown, port: number): string {
  return errorText(e) + (port < 1024 ? lowPortSuffix : "");
}

/** The click-to-edit cell's reading of its text: a register value, or null to drop it. */
export function parseEditorValue(text: string): number | null {
  const n = parseInt(text, 10);
  return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : null;
}

// ---- value generator ----

export interface GeneratorState {
  on: boolean;
  interval: number;
  start: number;
  count: number;
  min: number;
  max: number;
  tables: ServerTableKey[];
}

export const initialGenerator: GeneratorState = {
  on: false,
  interval: 1000,
  start: 0,
  count: 10,
  min: 0,
  max: 65535,
  tables: ["holding_registers"],
};

export const intervalPresets = [250, 500, 1000, 2000, 5000];

export function intervalText(ms: number): string {
  return ms >= 1000 ? `${ms / 1000}s` : `${ms}ms`;
}

export const maxInterval = 60000;

/** A typed interval: never below 100 ms (an empty or broken text would spin the timer), and
 * never above the field's own maximum, since a timer of 2^31 ms or more fires back to back. */
export function clampInterval(n: number): number {
  return Number.isNaN(n) ? 100 : Math.min(maxInterval, Math.max(100, n));
}

/** Ticking adds at the end; unticking removes unless it is the last ticked table. */
export function toggleGeneratorTable(tables: ServerTableKey[], key: ServerTableKey): ServerTableKey[] {
  if (!tables.includes(key)) return [...tables, key];
  if (tables.length <= 1) return tables;
  return tables.filter((t) => t !== key);
}

export function isGeneratedRow(g: GeneratorState, key: ServerTableKey, address: number): boolean {
  return g.on && g.tables.includes(key) && address >= g.start && address <= g.start + g.count - 1;
}

export function generatorBadge(g: GeneratorState): string {
  return `Randomizing every ${intervalText(g.interval)} · addr ${g.start}–${g.start + g.count - 1} · ${g.tables.length} type(s)`;
}

export function randomizeArgs(g: GeneratorState): Record<string, unknown> {
  return { regTypes: g.tables, startAddr: g.start, count: g.count, minVal: g.min, maxVal: g.max };
}
