// Rules of the connection, settings and write panels, kept apart from the
// components so they can be checked without rendering.
import type { Connection, ModbusConfig, SerialConfig, Tab } from "../types";
import { parseNumberText } from "../workspace/NumberField";
import type { ScanSelection } from "../scanning/scanLogic";

// ---- connection panel ----

export const standardBaudRates = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];

export interface PortNotice {
  text: string;
  warning: boolean;
}

/** 9600 baud, 8N1 */
export function lineSettingsText(s: SerialConfig): string {
  return `${s.baud_rate} baud, ${s.data_bits}${s.parity.charAt(0)}${s.stop_bits}`;
}

const quoted = (name: string) => `"${name}"`;

/** Tells the user when other serial tabs use the same port, and whether their line settings differ. */
export function sharedPortNotice(tab: Tab, tabs: readonly Tab[]): PortNotice | null {
  const port = tab.connection.serial.port;
  if (tab.connection.mode !== "rtu" || port === "") return null;
  const sharers = tabs.filter(
    (t) => t.id !== tab.id && t.connection.mode === "rtu" && t.connection.serial.port === port,
  );
  if (sharers.length === 0) return null;
  const names = sharers.map((t) => quoted(t.name)).join(", ");
  const mine = lineSettingsText(tab.connection.serial);
  const differing = sharers.filter((t) => lineSettingsText(t.connection.serial) !== mine);
  if (differing.length > 0) {
    const each = differing.map((t) => `${quoted(t.name)} uses ${lineSettingsText(t.connection.serial)}`).join("; ");
    return {
      warning: true,
      text:
        `${port} is also used by ${names} with different line settings (${each}; this tab: ${mine}). ` +
        "Devices on one RS-485 line normally share the same settings.",
    };
  }
  return {
    warning: false,
    text: `${port} is shared with ${names}. Requests on this port take turns, so each table polls more slowly.`,
  };
}

export const maxSerialSlaveId = 247;
export const maxTcpSlaveId = 255;

export function slaveIdMax(mode: Connection["mode"]): number {
  return mode === "tcp" ? maxTcpSlaveId : maxSerialSlaveId;
}

/** A serial line cannot address slave ids above 247, so switching to it clamps. */
export function withConnectionMode(tab: Tab, mode: Connection["mode"]): Tab {
  const modbus =
    mode === "rtu" && tab.modbus.slave_id > maxSerialSlaveId ? { ...tab.modbus, slave_id: maxSerialSlaveId } : tab.modbus;
  return { ...tab, connection: { ...tab.connection, mode }, modbus };
}

/** What a find of the scan dialog changes on the active tab; everything else stays. */
export function applyScanSelection(tab: Tab, sel: ScanSelection): Tab {
  const c = tab.connection;
  switch (sel.kind) {
    case "baud":
      return {
        ...tab,
        connection: { ...c, serial: { ...c.serial, baud_rate: sel.baudRate } },
        modbus: { ...tab.modbus, slave_id: sel.slaveId, function_code: sel.functionCode, start_address: sel.address },
      };
    case "slave":
      return {
        ...tab,
        modbus: { ...tab.modbus, slave_id: sel.slaveId, function_code: sel.functionCode, start_address: sel.address },
      };
    case "host":
      return {
        ...tab,
        connection: { ...c, tcp: { ...c.tcp, host: sel.host } },
        modbus: { ...tab.modbus, function_code: sel.functionCode, start_address: sel.address },
      };
    case "lan":
      return { ...tab, connection: { ...c, tcp: { ...c.tcp, host: sel.host } } };
  }
}

/** The port a freshly listed set of ports leaves the tab with. */
export function portAfterListing(current: string, ports: readonly string[]): string {
  return ports.length > 0 && !ports.includes(current) ? ports[0] : current;
}

/** The tab with its serial port as a listing of `ports` leaves it. */
export function withListedPort(tab: Tab, ports: readonly string[]): Tab {
  const port = portAfterListing(tab.connection.serial.port, ports);
  if (port === tab.connection.serial.port) return tab;
  return { ...tab, connection: { ...tab.connection, serial: { ...tab.connection.serial, port } } };
}

// ---- settings panel ----

export const readFunctionCodes = [
  { value: 1, label: "FC01", description: "Read Coils" },
  { value: 2, label: "FC02", description: "Read Discrete Inputs" },
  { value: 3, label: "FC03", description: "Read Holding Registers" },
  { value: 4, label: "FC04", description: "Read Input Registers" },
];

export function quantityMax(functionCode: number): number {
  return functionCode === 1 || functionCode === 2 ? 2000 : 125;
}

/** A new read code also cuts the quantity to that code's maximum, in the same change. */
export function withFunctionCode(config: ModbusConfig, functionCode: number): ModbusConfig {
  return { ...config, function_code: functionCode, quantity: Math.min(config.quantity, quantityMax(functionCode)) };
}

export const lastErrorLimit = 40;

export function shortError(text: string): string {
  return text.length > lastErrorLimit ? `${text.slice(0, lastErrorLimit)}…` : text;
}

/** The part of a path after its last "/" or "\". */
export function logFileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// ---- write panel ----

export const writeFunctionCodes = [
  { value: 5, label: "FC05", description: "Write Single Coil", multiple: false, placeholder: "0 atau 1" },
  { value: 6, label: "FC06", description: "Write Single Register", multiple: false, placeholder: "0 – 65535" },
  { value: 15, label: "FC15", description: "Write Multiple Coils", multiple: true, placeholder: "0 1 0 1 (spasi/koma)" },
  {
    value: 16,
    label: "FC16",
    description: "Write Multiple Registers",
    multiple: true,
    placeholder: "100 200 300 (spasi/koma)",
  },
];

export function isMultipleWrite(functionCode: number): boolean {
  return functionCode === 15 || functionCode === 16;
}

/**
 * The values a write sends. Decimal only and lenient: one value falls back to
 * 0, several values drop the pieces that hold no number. No range is set
 * here: the back end's request reader refuses what a device cannot take.
 */
export function parseWriteValues(functionCode: number, text: string): number[] {
  if (!isMultipleWrite(functionCode)) {
    const n = parseNumberText(text, false);
    return [Number.isNaN(n) ? 0 : n];
  }
  return text
    .split(/[\s,]+/)
    .map((piece) => parseNumberText(piece, false))
    .filter((n) => !Number.isNaN(n));
}
