// The monitoring tables: their record, defaults and the list operations the
// page frame applies. Tabs are values; every change builds a new one.
import type {
  Connection,
  ModbusConfig,
  SerialConfig,
  Tab,
  TabRuntime,
  TabStatus,
  TcpConfig,
} from "../types";

/** Counted in UTF-16 code units, as String.prototype.slice counts. */
export const maxTabNameLength = 40;

export const defaultSerialConfig: SerialConfig = {
  port: "",
  baud_rate: 9600,
  data_bits: 8,
  stop_bits: 1,
  parity: "None",
  timeout_ms: 1000,
};

// The local machine and the simulator's default port.
export const defaultTcpConfig: TcpConfig = {
  host: "127.0.0.1",
  port: 5020,
  timeout_ms: 1000,
};

export const defaultConnection: Connection = {
  mode: "rtu",
  serial: defaultSerialConfig,
  tcp: defaultTcpConfig,
};

export const defaultModbusConfig: ModbusConfig = {
  slave_id: 1,
  function_code: 3,
  start_address: 0,
  quantity: 10,
  poll_interval_ms: 1000,
};

const idAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

/** 8 random base-36 characters; not checked against the ids in use. */
export function newTabId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  let id = "";
  // 252 is the largest multiple of 36 below 256: rejecting above it keeps
  // every character equally likely.
  for (let i = 0; i < 8; i++) {
    let b = bytes[i];
    while (b >= 252) b = crypto.getRandomValues(new Uint8Array(1))[0];
    id += idAlphabet[b % 36];
  }
  return id;
}

export function copyConnection(c: Connection): Connection {
  return { mode: c.mode, serial: { ...c.serial }, tcp: { ...c.tcp } };
}

export function newTab(
  name: string,
  modbus: ModbusConfig = defaultModbusConfig,
  connection: Connection = defaultConnection,
): Tab {
  return {
    id: newTabId(),
    name,
    connection: copyConnection(connection),
    modbus: { ...modbus },
    displayMode: "unsigned",
    aliases: {},
    formulas: {},
    formatOverrides: {},
  };
}

/** "Table N" for the smallest N from 1 that no tab is named exactly. */
export function nextTabName(tabs: readonly Tab[]): string {
  const names = new Set(tabs.map((t) => t.name));
  for (let n = 1; n <= tabs.length + 1; n++) {
    const name = `Table ${n}`;
    if (!names.has(name)) return name;
  }
  // Unreachable: n + 1 candidates for n names.
  return `Table ${tabs.length + 1}`;
}

/** The tab whose id is activeId, or the first tab. */
export function activeTabOf(tabs: readonly Tab[], activeId: string): Tab {
  return tabs.find((t) => t.id === activeId) ?? tabs[0];
}

/** The tab a press of "+" appends: it keeps the active tab's line and slave id. */
export function tabAfter(tabs: readonly Tab[], active: Tab): Tab {
  return newTab(
    nextTabName(tabs),
    { ...defaultModbusConfig, slave_id: active.modbus.slave_id },
    active.connection,
  );
}

/**
 * The first maxTabNameLength units of a name. A cut that would leave half of
 * a surrogate pair keeps one unit fewer: half an emoji is no text that the
 * bridge or a file can carry faithfully.
 */
export function cutTabName(name: string): string {
  if (name.length <= maxTabNameLength) return name;
  const last = name.charCodeAt(maxTabNameLength - 1);
  const next = name.charCodeAt(maxTabNameLength);
  const splitsPair = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return name.slice(0, splitsPair ? maxTabNameLength - 1 : maxTabNameLength);
}

/**
 * The list and active id after closing `id`, or null when nothing may be
 * closed (unknown id, or the last remaining tab).
 */
export function withoutTab(
  tabs: readonly Tab[],
  activeId: string,
  id: string,
): { tabs: Tab[]; activeId: string } | null {
  const i = tabs.findIndex((t) => t.id === id);
  if (i < 0 || tabs.length <= 1) return null;
  const wasActive = activeTabOf(tabs, activeId).id === id;
  const rest = tabs.filter((t) => t.id !== id);
  if (!wasActive) return { tabs: rest, activeId };
  return { tabs: rest, activeId: rest[Math.min(i, rest.length - 1)].id };
}

export const tabStatusTitles: Record<TabStatus, string> = {
  offline: "Not connected",
  idle: "Connected, no data yet",
  ok: "Last read OK",
  error: "Last read failed",
};

/** The status dot of a tab; a tab without a runtime has never connected. */
export function tabStatus(rt: TabRuntime | undefined): TabStatus {
  if (!rt) return "offline";
  if (rt.connStatus === "error") return "error";
  if (rt.connStatus !== "connected") return "offline";
  if (rt.lastError) return "error";
  if (rt.rxCount > 0) return "ok";
  return "idle";
}

export function closeQuestion(name: string): string {
  return `Close "${name}"? Its address range, aliases, formulas and formats will be removed.`;
}
