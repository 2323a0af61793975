// Pure pieces of the live-data engine: the runtime record, how an answer is
// filed into it, and the keys that decide when rows are reset and when poll
// timers are rebuilt. The hook in useMonitorEngine.ts holds the state.
import type { ConnStatus, ModbusConfig, RegisterRow, Tab, TabRuntime } from "../types";

export const historyLimit = 60;

export const initialTabRuntime: TabRuntime = Object.freeze({
  connStatus: "disconnected" as ConnStatus,
  connError: "",
  rows: [],
  history: {},
  historyTimestamps: [],
  txCount: 0,
  rxCount: 0,
  errorCount: 0,
  lastError: "",
  lastUpdate: null,
}) as TabRuntime;

export function runtimeOf(runtimes: Record<string, TabRuntime>, id: string): TabRuntime {
  return runtimes[id] ?? initialTabRuntime;
}

export function rangeKey(config: ModbusConfig): string {
  return `${config.function_code}:${config.start_address}:${config.quantity}`;
}

export function rowsFromData(data: number[], config: ModbusConfig): RegisterRow[] {
  return data.map((value, i) => ({ address: config.start_address + i, value }));
}

/** A successful read's rows and time, as filed. */
export interface Reading {
  rows: RegisterRow[];
  timestamp: number;
}

/** Files one successful read: rows, bounded history, counters. */
export function fileSuccess(rt: TabRuntime, rows: RegisterRow[], timestamp: number): TabRuntime {
  return withHistory(fileCounts(rt, rows, timestamp), [{ rows, timestamp }]);
}

/** Files a successful read but for its history, which withHistory adds later. */
export function fileCounts(rt: TabRuntime, rows: RegisterRow[], timestamp: number): TabRuntime {
  return { ...rt, rows, rxCount: rt.rxCount + 1, lastUpdate: timestamp, lastError: "" };
}

// The value of an address in one reading's rows; they are usually in address
// order from the range's start.
function valueAt(rows: readonly RegisterRow[], i: number, address: number): number | undefined {
  const row = rows[i];
  if (row?.address === address) return row.value;
  return rows.find((r) => r.address === address)?.value;
}

/**
 * The history after the given readings, oldest first, as filing each in
 * turn would leave it: an address keeps its values only while every reading
 * has it, and each list is built once, however many readings it takes.
 */
export function withHistory(rt: TabRuntime, readings: readonly Reading[]): TabRuntime {
  if (readings.length === 0) return rt;
  // Only the last historyLimit readings can still be seen.
  const recent = readings.length > historyLimit ? readings.slice(readings.length - historyLimit) : readings;
  const last = recent[recent.length - 1].rows;
  const history: Record<number, number[]> = {};
  for (let i = 0; i < last.length; i++) {
    const address = last[i].address;
    // How many of the newest readings, back from the last, hold the address.
    let held = 1;
    while (held < recent.length && valueAt(recent[recent.length - 1 - held].rows, i, address) !== undefined) held++;
    const previous = held === recent.length ? (rt.history[address] ?? []) : [];
    const kept = Math.min(previous.length, historyLimit - held);
    const values = previous.slice(previous.length - kept);
    for (let k = recent.length - held; k < recent.length; k++) values.push(valueAt(recent[k].rows, i, address)!);
    history[address] = values;
  }
  const times = rt.historyTimestamps;
  const keptTimes = Math.min(times.length, historyLimit - recent.length);
  const historyTimestamps = times.slice(times.length - keptTimes);
  for (const r of recent) historyTimestamps.push(r.timestamp);
  return { ...rt, history, historyTimestamps };
}

export function fileFailure(rt: TabRuntime, error: string | null | undefined): TabRuntime {
  return { ...rt, errorCount: rt.errorCount + 1, lastError: error ?? "Unknown error" };
}

/** Data of an old range must never be shown: rows and history go, counters stay. */
export function clearedData(rt: TabRuntime): TabRuntime {
  return { ...rt, rows: [], history: {}, historyTimestamps: [], lastUpdate: null };
}

export function clearedRuntime(rt: TabRuntime): TabRuntime {
  return { ...initialTabRuntime, connStatus: rt.connStatus, connError: rt.connError };
}

/**
 * Whether the frame shows the two runtimes alike where it shows every tab,
 * shown or not: the status dot, connected or connecting, and having rows.
 */
export function sameGlance(a: TabRuntime, b: TabRuntime): boolean {
  return (
    a.connStatus === b.connStatus &&
    (a.lastError !== "") === (b.lastError !== "") &&
    a.rxCount > 0 === b.rxCount > 0 &&
    a.rows.length > 0 === b.rows.length > 0
  );
}

export function pollTimersKey(tabs: Tab[], runtimes: Record<string, TabRuntime>): string {
  return tabs
    .filter((t) => runtimeOf(runtimes, t.id).connStatus === "connected")
    .map((t) => `${t.id}:${t.modbus.poll_interval_ms}`)
    .join("|");
}

/** The bridge rejects with the back end's text; anything else is turned into text. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
