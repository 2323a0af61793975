import { describe, expect, it } from "vitest";
import type { RegisterRow, Tab } from "../types";
import { newTab } from "../workspace/tabs";
import { csvHeader, csvRow, defaultLogFileName, loggingLayoutKey, utcTimeText } from "./csvLog";
import { mqttPayload, mqttRegisters } from "./mqttMessage";
import { loadMqttSettings, mqttStorageKey, storeMqttSettings } from "./mqttSettings";

function tab(name: string, fc: number, start: number, quantity: number, patch: Partial<Tab> = {}): Tab {
  const t = newTab(name);
  return { ...t, modbus: { ...t.modbus, function_code: fc, start_address: start, quantity }, ...patch };
}

function rows(start: number, values: number[]): RegisterRow[] {
  return values.map((value, i) => ({ address: start + i, value }));
}

const ts = Date.UTC(2024, 4, 1, 10, 20, 30, 123);

describe("CSV content", () => {
  it("labels every register, with the table name when there are several tables", () => {
    const boiler = tab("Boiler", 3, 0, 2, { aliases: { 0: "Temp" } });
    const pump = tab("Pump", 1, 5, 2);
    expect(csvHeader([boiler, pump])).toEqual(["timestamp", "Boiler Temp", "Boiler Addr 1", "Pump Addr 5", "Pump Addr 6"]);
    expect(csvHeader([boiler])).toEqual(["timestamp", "Temp", "Addr 1"]);
  });

  it("fills raw values from the latest rows and leaves cells of unread tables empty", () => {
    const a = tab("A", 3, 100, 2);
    const b = tab("B", 2, 100, 3);
    expect(csvRow([a, b], { [b.id]: rows(100, [1, 0, 1]) }, ts)).toEqual(["2024-05-01T10:20:30.123Z", "", "", "1", "0", "1"]);
    expect(csvRow([a, b], { [a.id]: rows(100, [65535, 7]), [b.id]: rows(100, [1]) }, ts)).toEqual([
      "2024-05-01T10:20:30.123Z", "65535", "7", "1", "", "",
    ]);
  });

  it("changes the layout key on range changes only", () => {
    const a = tab("A", 3, 0, 10);
    const key = loggingLayoutKey([a]);
    expect(loggingLayoutKey([{ ...a, name: "Renamed", aliases: { 1: "x" } }])).toBe(key);
    expect(loggingLayoutKey([{ ...a, modbus: { ...a.modbus, quantity: 11 } }])).not.toBe(key);
    expect(loggingLayoutKey([{ ...a, id: "otherid1" }])).not.toBe(key);
  });

  it("writes times as UTC with milliseconds and names the default file without them", () => {
    expect(utcTimeText(0)).toBe("1970-01-01T00:00:00.000Z");
    expect(defaultLogFileName(ts)).toBe("modbus-log-2024-05-01T10-20-30.csv");
  });
});

describe("MQTT message", () => {
  // float32 pi, 1.5, then a NaN
  const floatRegs = [0x4049, 0x0fdb, 0x3fc0, 0x0000];

  it("publishes one member per float group, the formula rounded to 4 decimals", () => {
    const t = tab("T", 3, 10, 4, { displayMode: "float_abcd" });
    const payload = mqttPayload("zelvorn-0a1b2c3d", ts, mqttRegisters([t], { [t.id]: rows(10, floatRegs) }));
    expect(payload).toBe(
      '{"client_id":"zelvorn-0a1b2c3d","timestamp":"2024-05-01T10:20:30.123Z","registers":{"Addr 10-11":3.1415927410125732,"Addr 12-13":1.5}}',
    );
    const withFormula = { ...t, formulas: { 10: "x*2" } };
    expect(mqttPayload("c", ts, mqttRegisters([withFormula], { [t.id]: rows(10, floatRegs) }))).toContain('"Addr 10-11":6.2832,');
  });

  it("leaves out an incomplete group and writes non-finite values as null", () => {
    const t = tab("T", 4, 0, 5, { displayMode: "float_abcd" });
    const m = mqttRegisters([t], { [t.id]: rows(0, [0x7fc0, 0, 0xff80, 0, 0x4000]) });
    expect([...m.keys()]).toEqual(["Addr 0-1", "Addr 2-3"]);
    expect(mqttPayload("c", ts, m)).toContain('"registers":{"Addr 0-1":null,"Addr 2-3":null}');
  });

  it("prefixes only unaliased labels with the table name and lets a later table win a shared alias", () => {
    const boiler = tab("Boiler", 3, 0, 2, { aliases: { 0: "Temp" } });
    const pump = tab("Pump", 3, 0, 2, { aliases: { 1: "Temp" } });
    const m = mqttRegisters([boiler, pump], { [boiler.id]: rows(0, [11, 12]), [pump.id]: rows(0, [21, 22]) });
    expect([...m.entries()]).toEqual([
      ["Temp", 22],
      ["Boiler Addr 1", 12],
      ["Pump Addr 0", 21],
    ]);
  });

  it("takes an empty alias as none", () => {
    // as a project file may carry it
    const t = tab("T", 3, 0, 2, { aliases: { 0: "", 1: "Flow" } });
    expect([...mqttRegisters([t], { [t.id]: rows(0, [5, 6]) }).entries()]).toEqual([
      ["Addr 0", 5],
      ["Flow", 6],
    ]);
  });

  // Bits are published one per row as their raw 0 or 1, whatever format the table holds.
  it.each([
    [1, "float_abcd"],
    [2, "float_abcd"],
    [2, "uint64_abcdefgh"],
  ] as const)("publishes FC %s bits one by one in %s", (fc, displayMode) => {
    const t = tab("T", fc, 8, 4, { displayMode });
    expect([...mqttRegisters([t], { [t.id]: rows(8, [1, 0, 1, 1]) }).entries()]).toEqual([
      ["Addr 8", 1],
      ["Addr 9", 0],
      ["Addr 10", 1],
      ["Addr 11", 1],
    ]);
  });

  it("skips tables that were never read and publishes the latest values of every read table", () => {
    const a = tab("A", 1, 0, 2);
    const b = tab("B", 3, 0, 1, { displayMode: "signed" });
    const c = tab("C", 3, 0, 1);
    const m = mqttRegisters([a, b, c], { [a.id]: rows(0, [1, 0]), [b.id]: rows(0, [0xffff]) });
    expect([...m.entries()]).toEqual([
      ["A Addr 0", 1],
      ["A Addr 1", 0],
      ["B Addr 0", -1],
    ]);
  });

  it("orders canonical integer labels first, ascending, then the rest in first-occurrence order", () => {
    const t = tab("T", 3, 0, 6, {
      aliases: { 0: "zeta", 1: "40001", 2: "007", 3: "2", 4: "4294967295", 5: "alpha" },
    });
    const payload = mqttPayload("c", ts, mqttRegisters([t], { [t.id]: rows(0, [0, 1, 2, 3, 4, 5]) }));
    expect(payload).toContain('"registers":{"2":3,"40001":1,"zeta":0,"007":2,"4294967295":4,"alpha":5}');
  });

  it("writes large and small magnitudes in the page's number text and 64-bit values as the nearest double", () => {
    const t = tab("T", 3, 0, 8, { displayMode: "uint64_abcdefgh" });
    const m = mqttRegisters([t], { [t.id]: rows(0, [0xffff, 0xffff, 0xffff, 0xffff, 0, 0, 0, 1]) });
    expect(mqttPayload("c", ts, m)).toContain('"Addr 0-3":18446744073709552000,"Addr 4-7":1}');
    const d = tab("D", 3, 0, 8, { displayMode: "double_abcdefgh" });
    const m2 = mqttRegisters([d], {
      [d.id]: rows(0, [0x444b, 0x1ae4, 0xd6e2, 0xef50, 0x3e84, 0x21f5, 0xf40d, 0x8376]),
    });
    expect(mqttPayload("c", ts, m2)).toContain('"registers":{"Addr 0-3":1e+21,"Addr 4-7":1.5e-7}');
  });
});

describe("MQTT settings storage", () => {
  it("makes a zelvorn- client id once and keeps it across loads", () => {
    const first = loadMqttSettings().settings;
    expect(first.clientId).toMatch(/^zelvorn-[0-9a-f]{8}$/);
    storeMqttSettings(first);
    expect(loadMqttSettings().settings.clientId).toBe(first.clientId);
  });

  it("never writes the password, and hands an older stored password over once", () => {
    localStorage.setItem(mqttStorageKey, JSON.stringify({ host: "127.0.0.1", password: "old-secret" }));
    const loaded = loadMqttSettings();
    expect(loaded.legacyPassword).toBe("old-secret");
    expect(loaded.settings.password).toBe("old-secret");
    expect(loaded.settings.host).toBe("127.0.0.1");
    storeMqttSettings(loaded.settings);
    expect(localStorage.getItem(mqttStorageKey)).not.toContain("old-secret");
    expect(loadMqttSettings().legacyPassword).toBeNull();
  });

  it("falls back to the defaults for a damaged text", () => {
    localStorage.setItem(mqttStorageKey, "{not json");
    const s = loadMqttSettings().settings;
    expect(s).toMatchObject({ host: "", port: 1883, topic: "zelvorn/data", qos: 0, retain: false, useTls: false });
  });
});
