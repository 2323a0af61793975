import { describe, expect, it } from "vitest";
import type { Tab, TabRuntime } from "../types";
import {
  cutTabName,
  defaultConnection,
  defaultModbusConfig,
  newTab,
  newTabId,
  nextTabName,
  tabAfter,
  tabStatus,
  withoutTab,
} from "./tabs";

const named = (...names: string[]) => names.map((n) => newTab(n));

describe("nextTabName", () => {
  it.each([
    [[], "Table 1"],
    [["Table 1", "Table 3"], "Table 2"],
    [["Table 1", "Table 2", "Table 3"], "Table 4"],
    [["Pumps", "Boiler"], "Table 1"],
    [["Table 2", "table 1"], "Table 1"],
    [["Table 1 ", "Table 2"], "Table 1"],
  ])("%j gives %s", (names, expected) => {
    expect(nextTabName(named(...names))).toBe(expected);
  });
});

describe("newTab", () => {
  it("has 8 base-36 characters as its id", () => {
    const ids = Array.from({ length: 200 }, newTabId);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]{8}$/);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("takes defaults and shares no object with them", () => {
    const t = newTab("Table 1");
    expect(t).toMatchObject({
      name: "Table 1",
      connection: {
        mode: "rtu",
        serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
        tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 1000 },
      },
      modbus: { slave_id: 1, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 },
      displayMode: "unsigned",
      aliases: {},
      formulas: {},
      formatOverrides: {},
    });
    expect(Object.keys(t)).toEqual([
      "id",
      "name",
      "connection",
      "modbus",
      "displayMode",
      "aliases",
      "formulas",
      "formatOverrides",
    ]);
    expect(t.connection.serial).not.toBe(defaultConnection.serial);
    expect(t.modbus).not.toBe(defaultModbusConfig);
  });

  it("after the active tab copies its line and slave id only", () => {
    const active: Tab = {
      ...newTab("Pumps"),
      connection: {
        mode: "tcp",
        serial: { ...defaultConnection.serial, port: "/dev/ttyUSB0", baud_rate: 19200 },
        tcp: { host: "127.0.0.9", port: 502, timeout_ms: 300 },
      },
      modbus: { slave_id: 17, function_code: 4, start_address: 100, quantity: 50, poll_interval_ms: 250 },
    };
    const t = tabAfter([active], active);
    expect(t.name).toBe("Table 1");
    expect(t.connection).toEqual(active.connection);
    expect(t.connection.tcp).not.toBe(active.connection.tcp);
    expect(t.modbus).toEqual({ slave_id: 17, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 });
  });
});

describe("withoutTab", () => {
  const [a, b, c] = named("A", "B", "C");
  const list = [a, b, c];
  it.each([
    // [label, active id, closed, remaining names, active afterwards]
    ["active middle: the next one", b.id, b.id, ["A", "C"], c.id],
    ["active last: the new last", c.id, c.id, ["A", "B"], b.id],
    ["active first by default: the next one", "", a.id, ["B", "C"], b.id],
    ["another tab active: it stays", a.id, c.id, ["A", "B"], a.id],
    ["unknown active id, closing the first", "gone", a.id, ["B", "C"], b.id],
  ])("%s", (_label, activeId, closed, names, activeAfter) => {
    const r = withoutTab(list, activeId, closed)!;
    expect(r.tabs.map((t) => t.name)).toEqual(names);
    expect(r.tabs.find((t) => t.id === r.activeId) ?? r.tabs[0]).toBe(list.find((t) => t.id === activeAfter));
  });

  it("refuses the last tab and unknown ids", () => {
    expect(withoutTab([a], a.id, a.id)).toBeNull();
    expect(withoutTab(list, a.id, "nope")).toBeNull();
    expect(list.map((t) => t.name)).toEqual(["A", "B", "C"]);
  });
});

describe("tabStatus", () => {
  const rt = (patch: Partial<TabRuntime>): TabRuntime => ({
    connStatus: "disconnected",
    connError: "",
    rows: [],
    history: {},
    historyTimestamps: [],
    txCount: 0,
    rxCount: 0,
    errorCount: 0,
    lastError: "",
    lastUpdate: null,
    ...patch,
  });
  it.each([
    ["no runtime", undefined, "offline"],
    ["disconnected", rt({}), "offline"],
    ["connecting", rt({ connStatus: "connecting" }), "offline"],
    ["connecting with an old read error", rt({ connStatus: "connecting", lastError: "x" }), "offline"],
    ["connection test failed", rt({ connStatus: "error", connError: "refused" }), "error"],
    ["connected, no answer yet", rt({ connStatus: "connected" }), "idle"],
    ["connected, read ok", rt({ connStatus: "connected", rxCount: 3 }), "ok"],
    ["last read failed after successes", rt({ connStatus: "connected", rxCount: 3, lastError: "Timeout" }), "error"],
  ] as const)("%s is %s", (_label, runtime, expected) => {
    expect(tabStatus(runtime)).toBe(expected);
  });
});

describe("cutTabName", () => {
  it.each([
    ["short", "short"],
    ["x".repeat(40), "x".repeat(40)],
    ["y".repeat(41), "y".repeat(40)],
    // A pair that the cut would split goes whole; one that fits stays whole.
    ["z".repeat(39) + "\u{1F600}", "z".repeat(39)],
    ["z".repeat(39) + "\u{1F600}tail", "z".repeat(39)],
    ["z".repeat(38) + "\u{1F600}\u{1F600}", "z".repeat(38) + "\u{1F600}"],
    ["\u{1F600}".repeat(25), "\u{1F600}".repeat(20)],
    // A lone half already in the name is not this cut's to mend.
    ["z".repeat(39) + "\ud83dz", "z".repeat(39) + "\ud83d"],
  ])("%s", (name, expected) => expect(cutTabName(name)).toBe(expected));
});
