// Records shared by the page's subsystems. Member names match the back end's
// records where they cross the bridge.

export interface SerialConfig {
  port: string;
  baud_rate: number;
  data_bits: number;
  stop_bits: number;
  parity: string;
  timeout_ms: number;
}

export interface TcpConfig {
  host: string;
  port: number;
  timeout_ms: number;
}

export interface Connection {
  mode: "rtu" | "tcp";
  serial: SerialConfig;
  tcp: TcpConfig;
}

export interface ModbusConfig {
  slave_id: number;
  function_code: number;
  start_address: number;
  quantity: number;
  poll_interval_ms: number;
}

export interface WriteRequest {
  slave_id: number;
  function_code: number;
  address: number;
  values: number[];
}

export interface ReadResult {
  success: boolean;
  data: number[];
  error: string | null;
  timestamp: number;
}

export interface WriteResult {
  success: boolean;
  error: string | null;
  timestamp: number;
}

export type DisplayMode =
  | "signed"
  | "unsigned"
  | "hex"
  | "binary"
  | "long_abcd"
  | "long_cdab"
  | "long_badc"
  | "long_dcba"
  | "ulong_abcd"
  | "ulong_cdab"
  | "ulong_badc"
  | "ulong_dcba"
  | "float_abcd"
  | "float_cdab"
  | "float_badc"
  | "float_dcba"
  | "int64_abcdefgh"
  | "int64_ghefcdab"
  | "int64_badcfehg"
  | "int64_hgfedcba"
  | "uint64_abcdefgh"
  | "uint64_ghefcdab"
  | "uint64_badcfehg"
  | "uint64_hgfedcba"
  | "double_abcdefgh"
  | "double_ghefcdab"
  | "double_badcfehg"
  | "double_hgfedcba";

export interface Tab {
  id: string;
  name: string;
  connection: Connection;
  modbus: ModbusConfig;
  displayMode: DisplayMode;
  aliases: Record<number, string>;
  formulas: Record<number, string>;
  formatOverrides: Record<number, DisplayMode>;
}

export interface StoredTab {
  name: string;
  connection: Connection;
  modbus: ModbusConfig;
  display: {
    mode: DisplayMode;
    formatOverrides: Record<number, DisplayMode>;
    aliases: Record<number, string>;
    formulas: Record<number, string>;
  };
}

export type ConnStatus = "disconnected" | "connecting" | "connected" | "error";
export type TabStatus = "offline" | "idle" | "ok" | "error";

export interface RegisterRow {
  address: number;
  value: number;
}

export interface RegisterGroup {
  startAddress: number;
  regs: number[];
  mode: DisplayMode;
}

export interface TabRuntime {
  connStatus: ConnStatus;
  connError: string;
  rows: RegisterRow[];
  history: Record<number, number[]>;
  historyTimestamps: number[];
  txCount: number;
  rxCount: number;
  errorCount: number;
  lastError: string;
  lastUpdate: number | null;
}

export interface MqttSettings {
  host: string;
  port: number;
  clientId: string;
  username: string;
  password: string;
  useTls: boolean;
  topic: string;
  qos: number;
  retain: boolean;
}

export type ScanEvent =
  | { kind: "progress"; checked: number; total: number }
  | { kind: "hit"; id: string; address: number; data: number[] }
  | { kind: "lan_hit"; id: string; ports: number[] }
  | { kind: "done" };
