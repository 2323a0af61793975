// The scan dialog's rules, kept apart from the component so they can be
// checked without rendering: defaults, the checks before a scan, which
// command a scan calls with which arguments, and what a "Use" applies.
import type { ModbusConfig, ScanEvent, SerialConfig, TcpConfig } from "../types";

export type ScanMode = "rtu" | "tcp";
export type SerialScanKind = "slave" | "baud";
export type NetworkScanKind = "modbus" | "lan";

export interface ScanHit {
  id: string;
  address: number;
  data: number[];
}

export interface LanHit {
  id: string;
  ports: number[];
}

export type ScanSelection =
  | { kind: "baud"; baudRate: number; slaveId: number; functionCode: number; address: number }
  | { kind: "slave"; slaveId: number; functionCode: number; address: number }
  | { kind: "host"; host: string; functionCode: number; address: number }
  | { kind: "lan"; host: string };

export const readFunctionCodeItems = [
  { value: 1, label: "FC01 — Read Coils" },
  { value: 2, label: "FC02 — Read Discrete Inputs" },
  { value: 3, label: "FC03 — Read Holding Registers" },
  { value: 4, label: "FC04 — Read Input Registers" },
];

export const scanBaudRates = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400];
export const lanScanPorts = [80, 443, 8000, 8080];

/** The values the user edits in the dialog's fields. */
export interface ScanFields {
  serialScanKind: SerialScanKind;
  networkScanKind: NetworkScanKind;
  functionCode: number;
  startAddress: number;
  endAddress: number;
  slaveId: number;
  startSlave: number;
  endSlave: number;
  startHost: number;
  endHost: number;
  timeoutMs: number;
}

export function initialFields(mode: ScanMode, modbus: ModbusConfig): ScanFields {
  return {
    serialScanKind: "slave",
    networkScanKind: "modbus",
    functionCode: modbus.function_code,
    startAddress: modbus.start_address,
    endAddress: Math.min(modbus.start_address + 9, 65535),
    slaveId: modbus.slave_id,
    startSlave: 1,
    endSlave: 32,
    startHost: 1,
    endHost: 254,
    timeoutMs: mode === "rtu" ? 200 : 300,
  };
}

/** The first three parts of a dotted host text, or null when they are not bytes. */
export function subnetBase(host: string): [number, number, number] | null {
  const parts = host.split(".");
  if (parts.length !== 4) return null;
  // Number() is the page's standard conversion: blanks ignored, "" is 0, 0x/0o/0b accepted.
  const nums = parts.slice(0, 3).map((p) => Number(p));
  if (!nums.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)) return null;
  return [nums[0] + 0, nums[1] + 0, nums[2] + 0];
}

export function percentage(checked: number, total: number): number {
  return total > 0 ? Math.round((checked / total) * 100) : 0;
}

export function isLanScan(mode: ScanMode, f: ScanFields): boolean {
  return mode === "tcp" && f.networkScanKind === "lan";
}

export function dialogTitle(mode: ScanMode, f: ScanFields): string {
  if (mode === "rtu") return f.serialScanKind === "baud" ? "Scan Baud Rate" : "Scan Slave IDs";
  return f.networkScanKind === "lan" ? "Scan Network (LAN)" : "Scan Network (Modbus)";
}

export function dialogHint(mode: ScanMode, f: ScanFields, serial: SerialConfig): string {
  if (mode === "rtu") {
    if (f.serialScanKind === "baud")
      return `Tries every standard baud rate on ${serial.port || "the selected port"}, probing slave ${f.slaveId}.`;
    return (
      `Uses the current baud rate (${serial.baud_rate}). Each address is probed with 1 register ` +
      "so a device is found even if its exact register map is unknown."
    );
  }
  if (f.networkScanKind === "lan")
    return `Checks each host for open ports: ${lanScanPorts.join(", ")} — finds any device on the network, not just Modbus servers.`;
  return "Each address is probed by reading 1 register, so a device is found even if its exact register map is unknown.";
}

/** The dialog's own checks; the text to show, or null when the scan may start. */
export function checkBeforeScan(mode: ScanMode, f: ScanFields, tcp: TcpConfig): string | null {
  if (mode === "tcp" && subnetBase(tcp.host) === null) return "Host is not a valid IPv4 address, e.g. 192.168.1.1";
  if (!isLanScan(mode, f) && f.startAddress > f.endAddress) return "Start Address must be ≤ End Address";
  return null;
}

export interface ScanCall {
  cmd: "scan_baud_rates" | "scan_serial_slaves" | "scan_lan_hosts" | "scan_tcp_hosts";
  /** Arguments without `onEvent`, which the caller adds. */
  args: Record<string, unknown>;
}

/** The command of one scan; call only after checkBeforeScan passed. */
export function scanCall(
  mode: ScanMode,
  f: ScanFields,
  serial: SerialConfig,
  tcp: TcpConfig,
  modbus: ModbusConfig,
): ScanCall {
  if (mode === "rtu") {
    if (f.serialScanKind === "baud")
      return {
        cmd: "scan_baud_rates",
        args: {
          serial,
          functionCode: f.functionCode,
          startAddress: f.startAddress,
          endAddress: f.endAddress,
          slaveId: f.slaveId,
          timeoutMs: f.timeoutMs,
          baudRates: scanBaudRates,
        },
      };
    return {
      cmd: "scan_serial_slaves",
      args: {
        serial,
        functionCode: f.functionCode,
        startAddress: f.startAddress,
        endAddress: f.endAddress,
        startSlave: f.startSlave,
        endSlave: f.endSlave,
        timeoutMs: f.timeoutMs,
      },
    };
  }
  const base = subnetBase(tcp.host);
  if (!base) throw new Error("scanCall needs a valid subnet");
  const [baseA, baseB, baseC] = base;
  if (f.networkScanKind === "lan")
    return {
      cmd: "scan_lan_hosts",
      args: { baseA, baseB, baseC, startHost: f.startHost, endHost: f.endHost, ports: lanScanPorts, timeoutMs: f.timeoutMs },
    };
  return {
    cmd: "scan_tcp_hosts",
    args: {
      baseA,
      baseB,
      baseC,
      startHost: f.startHost,
      endHost: f.endHost,
      port: tcp.port,
      slaveId: modbus.slave_id,
      functionCode: f.functionCode,
      startAddress: f.startAddress,
      endAddress: f.endAddress,
      timeoutMs: f.timeoutMs,
    },
  };
}

/** What "Use" on a Modbus find applies to the tab. */
export function hitSelection(mode: ScanMode, f: ScanFields, hit: ScanHit): ScanSelection {
  if (mode === "rtu") {
    if (f.serialScanKind === "baud")
      return { kind: "baud", baudRate: Number(hit.id), slaveId: f.slaveId, functionCode: f.functionCode, address: hit.address };
    return { kind: "slave", slaveId: Number(hit.id), functionCode: f.functionCode, address: hit.address };
  }
  return { kind: "host", host: hit.id, functionCode: f.functionCode, address: hit.address };
}

export function lanSelection(hit: LanHit): ScanSelection {
  return { kind: "lan", host: hit.id };
}

export function hitLabel(mode: ScanMode, f: ScanFields, hit: ScanHit): string {
  if (mode === "rtu") return f.serialScanKind === "baud" ? `${hit.id} baud` : `Slave ${hit.id}`;
  return hit.id;
}

export function hitDataText(hit: ScanHit): string {
  return `@${hit.address}: [${hit.data.join(", ")}]`;
}

export function lanDataText(hit: LanHit): string {
  return `open: [${hit.ports.join(", ")}]`;
}

/** The dialog's progress and finds, changed by the messages of one scan's channel. */
export interface ScanProgress {
  scanning: boolean;
  /** The serial kind of the scan that made `hits`: slave ids and baud rates share the list. */
  serialKind: SerialScanKind;
  checked: number;
  total: number;
  hits: ScanHit[];
  lanHits: LanHit[];
}

export const emptyProgress: ScanProgress = {
  scanning: false,
  serialKind: "slave",
  checked: 0,
  total: 0,
  hits: [],
  lanHits: [],
};

export function applyScanEvent(p: ScanProgress, ev: ScanEvent): ScanProgress {
  switch (ev?.kind) {
    case "progress":
      return { ...p, checked: ev.checked, total: ev.total };
    case "hit":
      return { ...p, hits: [...p.hits, { id: ev.id, address: ev.address, data: ev.data }] };
    case "lan_hit":
      return { ...p, lanHits: [...p.lanHits, { id: ev.id, ports: ev.ports }] };
    case "done":
      return { ...p, scanning: false };
    default:
      return p;
  }
}
