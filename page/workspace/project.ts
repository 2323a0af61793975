// The project file: its exact text form and the lenient loader. The same
// normaliser repairs the tables kept in local storage.
import type { Connection, DisplayMode, ModbusConfig, MqttSettings, StoredTab, Tab } from "../types";
import { displayModeLabels } from "../monitor/displayModes";
import {
  defaultConnection,
  defaultModbusConfig,
  defaultSerialConfig,
  defaultTcpConfig,
  cutTabName,
  newTab,
} from "./tabs";

export const projectKind = "zelvorn-project";
export const projectVersion = 3;
export const invalidJsonError = "Not a valid Zelvorn project file (invalid JSON)";
export const notProjectError = "Not a Zelvorn project file";

export interface ProjectDocument {
  tabs: Tab[];
  mqtt: MqttSettings;
}

type Json = unknown;
type JsonObject = Record<string, Json>;

export function isPlainObject(v: Json): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function isDisplayMode(v: Json): v is DisplayMode {
  return typeof v === "string" && Object.prototype.hasOwnProperty.call(displayModeLabels, v);
}

export function isString(v: Json): v is string {
  return typeof v === "string";
}

function own(o: JsonObject, key: string): Json {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

/** Address maps in ascending numeric order, whatever order they were built in. */
function sortedMap<T>(map: Record<number, T>): Record<string, T> {
  const out: Record<string, T> = {};
  const keys = Object.keys(map)
    .map(Number)
    .sort((a, b) => a - b);
  for (const k of keys) out[String(k)] = map[k];
  return out;
}

function storedConnection(c: Connection): Connection {
  return {
    mode: c.mode,
    serial: {
      port: c.serial.port,
      baud_rate: c.serial.baud_rate,
      data_bits: c.serial.data_bits,
      stop_bits: c.serial.stop_bits,
      parity: c.serial.parity,
      timeout_ms: c.serial.timeout_ms,
    },
    tcp: { host: c.tcp.host, port: c.tcp.port, timeout_ms: c.tcp.timeout_ms },
  };
}

function storedModbus(m: ModbusConfig): ModbusConfig {
  return {
    slave_id: m.slave_id,
    function_code: m.function_code,
    start_address: m.start_address,
    quantity: m.quantity,
    poll_interval_ms: m.poll_interval_ms,
  };
}

function storedTab(t: Tab): StoredTab {
  return {
    name: t.name,
    connection: storedConnection(t.connection),
    modbus: storedModbus(t.modbus),
    display: {
      mode: t.displayMode,
      formatOverrides: sortedMap(t.formatOverrides),
      aliases: sortedMap(t.aliases),
      formulas: sortedMap(t.formulas),
    },
  };
}

export function toStoredTabs(tabs: Tab[]): StoredTab[] {
  return tabs.map(storedTab);
}

// The texts of each tab's record, kept as long as the tab object lives. A tab
// is replaced, never changed in place, so after an edit of a large project
// only the edited tab is written out again for the stored list and the
// project text.
interface TabTexts {
  record: StoredTab;
  compact?: string;
  nested?: string; // pretty-printed at the depth of a project file's tab list
}
const tabTexts = new WeakMap<Tab, TabTexts>();
function textsOf(t: Tab): TabTexts {
  let texts = tabTexts.get(t);
  if (!texts) tabTexts.set(t, (texts = { record: storedTab(t) }));
  return texts;
}

/** A tab's text of the given form, written once for each tab object. */
function keptText(t: Tab, form: "compact" | "nested", write: (record: StoredTab) => string): string {
  const texts = textsOf(t);
  return (texts[form] ??= write(texts.record));
}

/** `JSON.stringify(toStoredTabs(tabs))`, from the texts kept for unchanged tabs. */
export function storedTabsText(tabs: Tab[]): string {
  return `[${tabs.map((t) => keptText(t, "compact", (r) => JSON.stringify(r))).join(",")}]`;
}

function storedMqtt(m: MqttSettings) {
  return {
    host: m.host,
    port: m.port,
    clientId: m.clientId,
    username: m.username,
    useTls: m.useTls,
    topic: m.topic,
    qos: m.qos,
    retain: m.retain,
  };
}

/**
 * The project file's text: `JSON.stringify` of the file record with two
 * spaces of indentation, each tab's part taken from the texts kept for it.
 * (A JSON text holds no raw line break inside a string, so indenting its
 * lines puts a tab's own text at the depth of the list.)
 */
export function serializeProject(doc: ProjectDocument): string {
  const indent = (text: string, by: string) => text.replace(/\n/g, `\n${by}`);
  const tabs = doc.tabs.length
    ? `[\n    ${doc.tabs.map((t) => keptText(t, "nested", (r) => indent(JSON.stringify(r, null, 2), "    "))).join(",\n    ")}\n  ]`
    : "[]";
  const mqtt = indent(JSON.stringify(storedMqtt(doc.mqtt), null, 2), "  ");
  return `{\n  "kind": ${JSON.stringify(projectKind)},\n  "version": ${JSON.stringify(projectVersion)},\n  "tabs": ${tabs},\n  "mqtt": ${mqtt}\n}`;
}

export function overlayMatching<T extends object>(defaults: T, value: Json): T {
  if (!isPlainObject(value)) return { ...defaults };
  const out = { ...defaults } as Record<string, unknown>;
  for (const key of Object.keys(defaults)) {
    const v = own(value, key);
    const d = (defaults as Record<string, unknown>)[key];
    if (v !== undefined && v !== null && typeof v === typeof d && ["number", "string", "boolean"].includes(typeof v))
      out[key] = v;
  }
  return out as T;
}

export function filterAddressMap<T>(value: Json, test: (v: Json) => v is T): Record<number, T> {
  const out: Record<number, T> = {};
  if (!isPlainObject(value)) return out;
  for (const name of Object.keys(value)) {
    const address = Number(name);
    const v = value[name];
    if (Number.isInteger(address) && address >= 0 && address <= 65535 && test(v)) out[address === 0 ? 0 : address] = v;
  }
  return out;
}

export function normalizeConnection(value: Json, fallback: Connection): Connection {
  if (!isPlainObject(value)) return fallback;
  const mode = own(value, "mode");
  return {
    mode: mode === "tcp" || mode === "rtu" ? mode : fallback.mode,
    serial: overlayMatching(defaultSerialConfig, own(value, "serial")),
    tcp: overlayMatching(defaultTcpConfig, own(value, "tcp")),
  };
}

export function normalizeTab(value: Json, fallbackName: string, fallbackConnection: Connection): Tab {
  const v = isPlainObject(value) ? value : {};
  const displayValue = own(v, "display");
  const display = isPlainObject(displayValue) ? displayValue : {};
  const connection = normalizeConnection(own(v, "connection"), fallbackConnection);
  const modbus = overlayMatching(defaultModbusConfig, own(v, "modbus"));
  if (![1, 2, 3, 4].includes(modbus.function_code)) modbus.function_code = 3;
  if (connection.mode === "rtu" && modbus.slave_id > 247) modbus.slave_id = 247;
  const rawName = own(v, "name");
  const trimmed = typeof rawName === "string" ? rawName.trim() : "";
  const name = trimmed ? cutTabName(trimmed) : fallbackName;
  const tab = newTab(name, modbus, connection);
  const mode = own(display, "mode");
  return {
    ...tab,
    displayMode: isDisplayMode(mode) ? mode : "unsigned",
    formatOverrides: filterAddressMap(own(display, "formatOverrides"), isDisplayMode),
    aliases: filterAddressMap(own(display, "aliases"), isString),
    formulas: filterAddressMap(own(display, "formulas"), isString),
  };
}

export function normalizeTabs(value: Json, fallbackConnection: Connection = defaultConnection): Tab[] {
  const items = Array.isArray(value) ? value : [];
  const tabs = items.map((item, i) => normalizeTab(item, `Table ${i + 1}`, fallbackConnection));
  if (tabs.length === 0) return [newTab("Table 1", defaultModbusConfig, defaultConnection)];
  return tabs;
}

export function parseProject(text: string, current: { mqtt: MqttSettings }): ProjectDocument {
  let value: Json;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(invalidJsonError);
  }
  if (!isPlainObject(value) || own(value, "kind") !== projectKind) throw new Error(notProjectError);
  const fallback = normalizeConnection(own(value, "connection"), defaultConnection);
  const tabsValue = own(value, "tabs");
  const tabs = Array.isArray(tabsValue)
    ? normalizeTabs(tabsValue, fallback)
    : [
        normalizeTab(
          { name: "Table 1", modbus: own(value, "modbus"), display: own(value, "display") },
          "Table 1",
          fallback,
        ),
      ];
  return { tabs, mqtt: overlayMatching(current.mqtt, own(value, "mqtt")) };
}

/** The last piece of a path split at every "/" and "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}
