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

function keepLast<T>(list: T[], limit: number): T[] {
  return list.length > limit ? list.slice(list.length - limit) : list;
}

/** Files one successful read: rows, bounded history, counters. */
export function fileSuccess(rt: TabRuntime, rows: RegisterRow[], timestamp: number): TabRuntime {
  const history: Record<number, number[]> = {};
  for (const row of rows) {
    const previous = rt.history[row.address] ?? [];
    history[row.address] = keepLast([...previous, row.value], historyLimit);
  }
  return {
    ...rt,
    rows,
    history,
    historyTimestamps: keepLast([...rt.historyTimestamps, timestamp], historyLimit),
    rxCount: rt.rxCount + 1,
    lastUpdate: timestamp,
    lastError: "",
  };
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
 * What the frame shows of every tab, shown or not: its status dot, whether
 * it is connected or connecting, and whether it has rows. Equal keys draw
 * the same.
 */
export function glanceKey(rt: TabRuntime): string {
  return `${rt.connStatus}:${rt.lastError !== ""}:${rt.rxCount > 0}:${rt.rows.length > 0}`;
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
