import { describe, expect, it } from "vitest";
import type { ModbusConfig, ScanEvent, SerialConfig, TcpConfig } from "../types";
import {
  applyScanEvent,
  checkBeforeScan,
  dialogHint,
  emptyProgress,
  hitDataText,
  hitLabel,
  hitSelection,
  initialFields,
  lanDataText,
  percentage,
  scanCall,
  subnetBase,
  type ScanFields,
} from "./scanLogic";

const serial: SerialConfig = { port: "/dev/ttyUSB0", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 };
const tcp: TcpConfig = { host: "127.0.0.1", port: 5020, timeout_ms: 1000 };
const modbus: ModbusConfig = { slave_id: 3, function_code: 4, start_address: 100, quantity: 10, poll_interval_ms: 1000 };

describe("subnetBase", () => {
  it.each([
    ["192.168.1.1", [192, 168, 1]],
    ["192.168.1.x", [192, 168, 1]],
    ["10.0.0.300", [10, 0, 0]],
    ["10.0.255.7", [10, 0, 255]],
    ["255.255.255.255", [255, 255, 255]],
    ["0.0.0.1", [0, 0, 0]],
    ["0x0A.0b1.0o7.5", [10, 1, 7]],
    [" 127 .0. 0 .1", [127, 0, 0]],
    ["1e2..0.1", [100, 0, 0]],
    ["192.168.1", null],
    ["plc.local", null],
    ["hostname", null],
    ["1.2.3.4.5", null],
    ["256.1.1.1", null],
    ["-1.1.1.1", null],
    ["1.5e-1.1.1", null],
    ["a.1.1.1", null],
  ])("%j gives %j", (host, base) => {
    expect(subnetBase(host)).toEqual(base);
  });
});

describe("dialog defaults and checks", () => {
  it.each([
    [100, 100, 109],
    [65530, 65530, 65535],
    [0, 0, 9],
  ])("a tab starting at %s opens with %s to %s", (start, from, to) => {
    const f = initialFields("tcp", { ...modbus, start_address: start });
    expect([f.startAddress, f.endAddress]).toEqual([from, to]);
  });

  it("takes the tab's function code and slave id and a time-out by mode", () => {
    expect(initialFields("rtu", modbus)).toMatchObject({ functionCode: 4, slaveId: 3, timeoutMs: 200, startSlave: 1, endSlave: 32 });
    expect(initialFields("tcp", modbus)).toMatchObject({ timeoutMs: 300, startHost: 1, endHost: 254 });
  });

  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [1, 8, 13],
    [254, 254, 100],
    [0, 0, 0],
    [5, 0, 0],
  ])("progress %s of %s is %s %%", (checked, total, pct) => {
    expect(percentage(checked, total)).toBe(pct);
  });

  const base = initialFields("tcp", modbus);
  it.each<[string, "rtu" | "tcp", Partial<ScanFields>, string, string | null]>([
    ["tcp host of three parts", "tcp", {}, "192.168.1", "Host is not a valid IPv4 address, e.g. 192.168.1.1"],
    ["tcp host name, LAN scan", "tcp", { networkScanKind: "lan" }, "plc.local", "Host is not a valid IPv4 address, e.g. 192.168.1.1"],
    ["addresses reversed", "tcp", { startAddress: 20, endAddress: 10 }, "10.0.0.1", "Start Address must be ≤ End Address"],
    ["addresses reversed, rtu", "rtu", { startAddress: 20, endAddress: 10 }, "nonsense", "Start Address must be ≤ End Address"],
    ["addresses reversed, LAN skips it", "tcp", { networkScanKind: "lan", startAddress: 20, endAddress: 10 }, "10.0.0.1", null],
    ["rtu ignores the host", "rtu", {}, "not a host", null],
    ["equal addresses", "tcp", { startAddress: 7, endAddress: 7 }, "10.0.0.1", null],
    ["tcp host with a part of 255", "tcp", {}, "10.0.255.7", null],
  ])("%s", (_name, mode, patch, host, problem) => {
    expect(checkBeforeScan(mode, { ...base, ...patch }, { ...tcp, host })).toBe(problem);
  });
});

describe("scan commands", () => {
  it("sends each kind's command with its arguments", () => {
    const f = { ...initialFields("rtu", modbus), startSlave: 2, endSlave: 9, slaveId: 5 };
    expect(scanCall("rtu", f, serial, tcp, modbus)).toEqual({
      cmd: "scan_serial_slaves",
      args: { serial, functionCode: 4, startAddress: 100, endAddress: 109, startSlave: 2, endSlave: 9, timeoutMs: 200 },
    });
    expect(scanCall("rtu", { ...f, serialScanKind: "baud" }, serial, tcp, modbus)).toEqual({
      cmd: "scan_baud_rates",
      args: {
        serial,
        functionCode: 4,
        startAddress: 100,
        endAddress: 109,
        slaveId: 5,
        timeoutMs: 200,
        baudRates: [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400],
      },
    });
    const t = { ...initialFields("tcp", modbus), startHost: 1, endHost: 20, slaveId: 99 };
    const host = { ...tcp, host: "127.0.0.9" };
    expect(scanCall("tcp", t, serial, host, modbus)).toEqual({
      cmd: "scan_tcp_hosts",
      args: {
        baseA: 127,
        baseB: 0,
        baseC: 0,
        startHost: 1,
        endHost: 20,
        port: 5020,
        slaveId: 3,
        functionCode: 4,
        startAddress: 100,
        endAddress: 109,
        timeoutMs: 300,
      },
    });
    expect(scanCall("tcp", { ...t, networkScanKind: "lan" }, serial, host, modbus)).toEqual({
      cmd: "scan_lan_hosts",
      args: { baseA: 127, baseB: 0, baseC: 0, startHost: 1, endHost: 20, ports: [80, 443, 8000, 8080], timeoutMs: 300 },
    });
  });

  it("makes each selection kind from a find and the dialog's values at that moment", () => {
    const rtu = { ...initialFields("rtu", modbus), slaveId: 5, functionCode: 3 };
    expect(hitSelection("rtu", { ...rtu, serialScanKind: "baud" }, { id: "19200", address: 4, data: [1] })).toEqual({
      kind: "baud",
      baudRate: 19200,
      slaveId: 5,
      functionCode: 3,
      address: 4,
    });
    expect(hitSelection("rtu", rtu, { id: "7", address: 101, data: [42] })).toEqual({
      kind: "slave",
      slaveId: 7,
      functionCode: 3,
      address: 101,
    });
    const net = { ...initialFields("tcp", modbus), functionCode: 1 };
    expect(hitSelection("tcp", net, { id: "127.0.0.5", address: 0, data: [1] })).toEqual({
      kind: "host",
      host: "127.0.0.5",
      functionCode: 1,
      address: 0,
    });
  });

  it("labels finds by kind", () => {
    const rtu = initialFields("rtu", modbus);
    const hit = { id: "7", address: 101, data: [42] };
    expect(hitLabel("rtu", rtu, hit)).toBe("Slave 7");
    expect(hitLabel("rtu", { ...rtu, serialScanKind: "baud" }, { ...hit, id: "19200" })).toBe("19200 baud");
    expect(hitLabel("tcp", initialFields("tcp", modbus), { ...hit, id: "10.0.0.2" })).toBe("10.0.0.2");
    expect(hitDataText({ id: "1", address: 0, data: [1] })).toBe("@0: [1]");
    expect(lanDataText({ id: "1", ports: [80, 443] })).toBe("open: [80, 443]");
  });

  it("writes the hints with the tab's values", () => {
    const rtu = { ...initialFields("rtu", modbus), serialScanKind: "baud" as const, slaveId: 5 };
    expect(dialogHint("rtu", rtu, serial)).toBe("Tries every standard baud rate on /dev/ttyUSB0, probing slave 5.");
    expect(dialogHint("rtu", rtu, { ...serial, port: "" })).toBe("Tries every standard baud rate on the selected port, probing slave 5.");
    expect(dialogHint("rtu", { ...rtu, serialScanKind: "slave" }, serial)).toMatch(/^Uses the current baud rate \(9600\)\. /);
    expect(dialogHint("tcp", { ...initialFields("tcp", modbus), networkScanKind: "lan" }, serial)).toBe(
      "Checks each host for open ports: 80, 443, 8000, 8080 — finds any device on the network, not just Modbus servers.",
    );
  });

  it("folds a scan's messages into progress and finds, ignoring unknown kinds", () => {
    const events = [
      { kind: "progress", checked: 1, total: 3 },
      { kind: "hit", id: "127.0.0.2", address: 0, data: [7] },
      { kind: "lan_hit", id: "127.0.0.3", ports: [80] },
      { kind: "surprise" },
      { kind: "progress", checked: 3, total: 3 },
      { kind: "done" },
    ] as ScanEvent[];
    const end = events.reduce(applyScanEvent, { ...emptyProgress, scanning: true });
    expect(end).toEqual({
      scanning: false,
      serialKind: "slave",
      checked: 3,
      total: 3,
      hits: [{ id: "127.0.0.2", address: 0, data: [7] }],
      lanHits: [{ id: "127.0.0.3", ports: [80] }],
    });
  });
});
