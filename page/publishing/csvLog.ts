// What the CSV log holds: one column per register of every table, one row per
// successful read with the latest raw value of each.
import type { RegisterRow, Tab } from "../types";
import { rangeKey } from "../monitor/engine";

export const autoStopNotice = "Logging stopped: tables or register range changed";

export interface CsvColumn {
  tab: Tab;
  address: number;
}

/** UTC time with milliseconds: 2024-05-01T10:20:30.123Z. */
export function utcTimeText(ms: number): string {
  return new Date(ms).toISOString();
}

export function defaultLogFileName(nowMs: number): string {
  return "modbus-log-" + utcTimeText(nowMs).replace(/[:.]/g, "-").slice(0, 19) + ".csv";
}

// A loaded file may hold any quantity; no read can return more than this.
export const maxColumnsPerTab = 65536;

export function csvColumns(tabs: readonly Tab[]): CsvColumn[] {
  const columns: CsvColumn[] = [];
  for (const tab of tabs)
    for (let i = 0; i < tab.modbus.quantity && i < maxColumnsPerTab; i++)
      columns.push({ tab, address: tab.modbus.start_address + i });
  return columns;
}

export function loggingLayoutKey(tabs: readonly Tab[]): string {
  return tabs.map((t) => `${t.id}=${rangeKey(t.modbus)}`).join("|");
}

export function csvHeader(tabs: readonly Tab[]): string[] {
  const several = tabs.length >= 2;
  return [
    "timestamp",
    ...csvColumns(tabs).map(({ tab, address }) => {
      const alias = tab.aliases[address];
      const label = typeof alias === "string" && alias !== "" ? alias : `Addr ${address}`;
      return several ? `${tab.name} ${label}` : label;
    }),
  ];
}

export function csvRow(
  tabs: readonly Tab[],
  latestRows: Readonly<Record<string, readonly RegisterRow[]>>,
  timestamp: number,
): string[] {
  const byTab = new Map<string, Map<number, number>>();
  for (const [id, rows] of Object.entries(latestRows)) byTab.set(id, new Map(rows.map((r) => [r.address, r.value])));
  return [
    utcTimeText(timestamp),
    ...csvColumns(tabs).map(({ tab, address }) => {
      const v = byTab.get(tab.id)?.get(address);
      return v === undefined ? "" : String(v);
    }),
  ];
}
