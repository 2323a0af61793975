import { describe, expect, it } from "vitest";
import type { ScanSelection } from "../scanning/scanLogic";
import type { Connection, SerialConfig, Tab } from "../types";
import {
  applyScanSelection,
  lineSettingsText,
  logFileName,
  parseWriteValues,
  portAfterListing,
  sharedPortNotice,
  shortError,
  withConnectionMode,
  withFunctionCode,
} from "./panelLogic";

const serial = (port: string, change: Partial<SerialConfig> = {}): SerialConfig => ({
  port,
  baud_rate: 9600,
  data_bits: 8,
  stop_bits: 1,
  parity: "None",
  timeout_ms: 1000,
  ...change,
});

function tab(id: string, mode: Connection["mode"], s: SerialConfig, slaveId = 1): Tab {
  return {
    id,
    name: `T${id}`,
    connection: { mode, serial: s, tcp: { host: "127.0.0.1", port: 502, timeout_ms: 1000 } },
    modbus: { slave_id: slaveId, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 },
    displayMode: "unsigned",
    aliases: {},
    formulas: {},
    formatOverrides: {},
  };
}

describe("sharedPortNotice", () => {
  it("warns about differing line settings, naming every sharer and what each differing one uses", () => {
    const tabs = [
      tab("1", "rtu", serial("COM3")),
      tab("2", "rtu", serial("COM3")),
      tab("3", "rtu", serial("COM3", { baud_rate: 19200 })),
    ];
    expect(sharedPortNotice(tabs[0], tabs)).toEqual({
      warning: true,
      text:
        'COM3 is also used by "T2", "T3" with different line settings ("T3" uses 19200 baud, 8N1; this tab: 9600 baud, 8N1). ' +
        "Devices on one RS-485 line normally share the same settings.",
    });
    expect(sharedPortNotice(tabs[2], tabs)).toEqual({
      warning: true,
      text:
        'COM3 is also used by "T1", "T2" with different line settings ("T1" uses 9600 baud, 8N1; "T2" uses 9600 baud, 8N1; this tab: 19200 baud, 8N1). ' +
        "Devices on one RS-485 line normally share the same settings.",
    });
  });

  it("informs when the sharers agree, and finds nothing for network tabs or an empty port", () => {
    const a = tab("1", "rtu", serial("COM3"));
    const b = tab("2", "rtu", serial("COM3"));
    const net = tab("3", "tcp", serial("COM3"));
    const blankA = tab("4", "rtu", serial(""));
    const blankB = tab("5", "rtu", serial(""));
    const other = tab("6", "rtu", serial("com3"));
    const all = [a, b, net, blankA, blankB, other];
    const info = 'COM3 is shared with "T2". Requests on this port take turns, so each table polls more slowly.';
    expect(sharedPortNotice(a, all)).toEqual({ warning: false, text: info });
    expect(sharedPortNotice(net, all)).toBeNull();
    expect(sharedPortNotice(blankA, all)).toBeNull();
    expect(sharedPortNotice(other, all)).toBeNull();
  });

  it("takes the parity's first letter and the stop bits into the line text", () => {
    expect(lineSettingsText(serial("X", { baud_rate: 115200, data_bits: 7, parity: "Even", stop_bits: 2 }))).toBe(
      "115200 baud, 7E2",
    );
  });
});

describe("connection mode and slave id", () => {
  const cases: { start: Connection["mode"]; id: number; path: Connection["mode"][]; ids: number[] }[] = [
    { start: "tcp", id: 250, path: ["rtu", "tcp"], ids: [247, 247] },
    { start: "rtu", id: 200, path: ["tcp", "rtu"], ids: [200, 200] },
    { start: "tcp", id: 255, path: ["tcp"], ids: [255] },
  ];
  it.each(cases)("$start tab with slave id $id through $path", ({ start, id, path, ids }) => {
    let t = tab("1", start, serial("COM1"), id);
    const seen: number[] = [];
    for (const m of path) {
      t = withConnectionMode(t, m);
      expect(t.connection.mode).toBe(m);
      seen.push(t.modbus.slave_id);
    }
    expect(seen).toEqual(ids);
    expect(t.connection.serial).toEqual(serial("COM1"));
  });
});

describe("applyScanSelection", () => {
  const base = { ...tab("1", "rtu", serial("COM1"), 7), modbus: { slave_id: 7, function_code: 3, start_address: 0, quantity: 33, poll_interval_ms: 500 } };
  const cases: { sel: ScanSelection; expect: (t: Tab) => unknown[]; want: unknown[] }[] = [
    {
      sel: { kind: "host", host: "127.0.0.9", functionCode: 4, address: 100 },
      expect: (t) => [t.connection.tcp.host, t.modbus.function_code, t.modbus.start_address, t.modbus.slave_id, t.modbus.quantity],
      want: ["127.0.0.9", 4, 100, 7, 33],
    },
    {
      sel: { kind: "baud", baudRate: 19200, slaveId: 12, functionCode: 1, address: 5 },
      expect: (t) => [t.connection.serial.baud_rate, t.modbus.slave_id, t.modbus.function_code, t.modbus.start_address, t.modbus.quantity],
      want: [19200, 12, 1, 5, 33],
    },
    {
      sel: { kind: "slave", slaveId: 3, functionCode: 2, address: 9 },
      expect: (t) => [t.connection.serial.baud_rate, t.modbus.slave_id, t.modbus.function_code, t.modbus.start_address],
      want: [9600, 3, 2, 9],
    },
    {
      sel: { kind: "lan", host: "127.0.0.4" },
      expect: (t) => [t.connection.tcp.host, t.modbus],
      want: ["127.0.0.4", base.modbus],
    },
  ];
  it.each(cases)("$sel.kind", ({ sel, expect: pick, want }) => {
    expect(pick(applyScanSelection(base, sel))).toEqual(want);
    expect(base.connection.tcp.host).toBe("127.0.0.1");
  });
});

describe("settings rules", () => {
  it.each([
    [1, 2000, 3, 125],
    [3, 125, 1, 125],
    [2, 700, 4, 125],
    [4, 50, 2, 50],
  ])("FC%i with quantity %i changed to FC%i keeps %i", (from, q, to, want) => {
    const c = withFunctionCode({ slave_id: 1, function_code: from, start_address: 0, quantity: q, poll_interval_ms: 1000 }, to);
    expect([c.function_code, c.quantity]).toEqual([to, want]);
  });

  it("cuts a last error longer than 40 characters", () => {
    const forty = "x".repeat(40);
    expect(shortError(forty)).toBe(forty);
    expect(shortError(forty + "y")).toBe(forty + "…");
  });

  it.each([
    ["C:\\logs\\modbus-log-2024-05-01T10-20-30.csv", "modbus-log-2024-05-01T10-20-30.csv"],
    ["/home/u/logs/modbus-log.csv", "modbus-log.csv"],
    ["plain.csv", "plain.csv"],
  ])("log file name of %s", (path, name) => {
    expect(logFileName(path)).toBe(name);
  });

  it.each([
    ["COM7", ["COM1", "COM4"], "COM1"],
    ["COM7", [], "COM7"],
    ["COM4", ["COM1", "COM4"], "COM4"],
    ["", ["/dev/ttyUSB0"], "/dev/ttyUSB0"],
  ])("port %s after listing %j is %s", (current, ports, want) => {
    expect(portAfterListing(current, ports)).toBe(want);
  });
});

describe("parseWriteValues", () => {
  it.each([
    [6, "abc", [0]],
    [6, "12abc", [12]],
    [6, "0x10", [0]],
    [6, "  42", [42]],
    [6, "70000", [70000]],
    [5, "2", [2]],
    [5, "", [0]],
    [16, "100, 200,,300 ", [100, 200, 300]],
    [16, "a b", []],
    [16, "", []],
    [15, "0 1\t0,1", [0, 1, 0, 1]],
    [16, "-5 7x 1.5", [-5, 7, 1]],
  ])("FC%i with %j writes %j", (fc, text, want) => {
    expect(parseWriteValues(fc, text)).toEqual(want);
  });
});
