import { describe, expect, it } from "vitest";
import type { MqttSettings, Tab } from "../types";
import {
  fileNameOf,
  filterAddressMap,
  isDisplayMode,
  isString,
  normalizeTabs,
  parseProject,
  serializeProject,
  storedTabsText,
  toStoredTabs,
} from "./project";
import { defaultConnection, defaultModbusConfig, newTab } from "./tabs";

const mqtt: MqttSettings = {
  host: "broker.local",
  port: 1883,
  clientId: "zelvorn-abc123",
  username: "",
  password: "held-secret",
  useTls: false,
  topic: "zelvorn/data",
  qos: 0,
  retain: false,
};

function withoutIds(tabs: Tab[]) {
  return tabs.map(({ id, ...rest }) => rest);
}

function fixtureTabs(): Tab[] {
  const a = newTab("Boiler", { ...defaultModbusConfig, slave_id: 7, quantity: 4 }, {
    ...defaultConnection,
    mode: "tcp",
    tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 500 },
  });
  a.displayMode = "float_cdab";
  a.aliases = { 12: "Flow", 2: "Temp ü" };
  a.formulas = { 2: "x/10" };
  a.formatOverrides = { 3: "hex" };
  const b = newTab("Table 2");
  return [a, b];
}

describe("serializeProject", () => {
  it("writes the exact text form: two blanks, member order, sorted maps, {} for empty, no password, no final line end", () => {
    const text = serializeProject({ tabs: fixtureTabs(), mqtt });
    const expectedStart = [
      "{",
      '  "kind": "zelvorn-project",',
      '  "version": 3,',
      '  "tabs": [',
      "    {",
      '      "name": "Boiler",',
      '      "connection": {',
      '        "mode": "tcp",',
      '        "serial": {',
      '          "port": "",',
      '          "baud_rate": 9600,',
      '          "data_bits": 8,',
      '          "stop_bits": 1,',
      '          "parity": "None",',
      '          "timeout_ms": 1000',
      "        },",
      '        "tcp": {',
      '          "host": "127.0.0.1",',
      '          "port": 5020,',
      '          "timeout_ms": 500',
      "        }",
      "      },",
      '      "modbus": {',
      '        "slave_id": 7,',
      '        "function_code": 3,',
      '        "start_address": 0,',
      '        "quantity": 4,',
      '        "poll_interval_ms": 1000',
      "      },",
      '      "display": {',
      '        "mode": "float_cdab",',
      '        "formatOverrides": {',
      '          "3": "hex"',
      "        },",
      '        "aliases": {',
      '          "2": "Temp ü",',
      '          "12": "Flow"',
      "        },",
      '        "formulas": {',
      '          "2": "x/10"',
      "        }",
      "      }",
      "    },",
    ].join("\n");
    expect(text.startsWith(expectedStart)).toBe(true);
    expect(text).toContain('"formatOverrides": {},');
    expect(text.endsWith(
      [
        '  "mqtt": {',
        '    "host": "broker.local",',
        '    "port": 1883,',
        '    "clientId": "zelvorn-abc123",',
        '    "username": "",',
        '    "useTls": false,',
        '    "topic": "zelvorn/data",',
        '    "qos": 0,',
        '    "retain": false',
        "  }",
        "}",
      ].join("\n"),
    )).toBe(true);
    expect(text).not.toContain("held-secret");
    expect(text).not.toContain("password");
    expect(text).not.toContain('"id"');
  });

  it("reads back what it wrote, equal but for ids", () => {
    const tabs = fixtureTabs();
    const back = parseProject(serializeProject({ tabs, mqtt }), { mqtt });
    expect(withoutIds(back.tabs)).toEqual(withoutIds(tabs));
    expect(back.tabs[0].id).not.toBe(tabs[0].id);
    expect(back.mqtt).toEqual(mqtt);
  });
});

describe("texts kept per tab", () => {
  // What the texts must equal: the whole record written out in one go.
  const fileText = (tabs: Tab[]) =>
    JSON.stringify({ kind: "zelvorn-project", version: 3, tabs: toStoredTabs(tabs), mqtt: { ...mqtt, password: undefined } }, null, 2);
  const awkward = () => {
    const t = newTab('Line "A"\\B');
    t.aliases = { 0: "two\nlines", 7: "tab\there", 65535: "\u00e9\u{1F600}\u2028", 3: "" };
    t.formulas = { 1: "x/10" };
    return t;
  };

  it.each([
    ["no tables", () => []],
    ["one table", () => [newTab("Table 1")]],
    ["tables with maps, line breaks, quotes and other planes in their texts", () => [...fixtureTabs(), awkward()]],
  ] as const)("%s: the same text as the record written whole", (_name, make) => {
    const tabs: Tab[] = make();
    for (let pass = 0; pass < 2; pass++) {
      expect(serializeProject({ tabs, mqtt })).toBe(fileText(tabs));
      expect(storedTabsText(tabs)).toBe(JSON.stringify(toStoredTabs(tabs)));
    }
  });

  it("a replaced tab is written anew, the others as before", () => {
    const tabs = [...fixtureTabs(), awkward()];
    const before = serializeProject({ tabs, mqtt });
    storedTabsText(tabs);
    const edited = tabs.map((t, i) => (i === 1 ? { ...t, name: "Renamed", aliases: { ...t.aliases, 9: "new" } } : t));
    const after = serializeProject({ tabs: edited, mqtt });
    expect(after).toBe(fileText(edited));
    expect(after).not.toBe(before);
    expect(storedTabsText(edited)).toBe(JSON.stringify(toStoredTabs(edited)));
    expect(JSON.parse(storedTabsText(edited))[1].display.aliases).toEqual({ 9: "new" });
    expect(serializeProject({ tabs, mqtt })).toBe(before);
  });
});

describe("parseProject", () => {
  it.each([
    ["", "Not a valid Zelvorn project file (invalid JSON)"],
    ["\uFEFF{\"kind\":\"zelvorn-project\"}", "Not a valid Zelvorn project file (invalid JSON)"],
    ['{"kind":"zelvorn-project","tabs":[', "Not a valid Zelvorn project file (invalid JSON)"],
    ["null", "Not a Zelvorn project file"],
    ["[]", "Not a Zelvorn project file"],
    ["42", "Not a Zelvorn project file"],
    ['{"kind":"Zelvorn-Project"}', "Not a Zelvorn project file"],
    ['{"tabs":[]}', "Not a Zelvorn project file"],
  ])("refuses %j with %s", (text, error) => {
    expect(() => parseProject(text, { mqtt })).toThrow(error);
  });

  const file = (extra: object) => JSON.stringify({ kind: "zelvorn-project", ...extra });

  it("gives one default table for a file with only its kind, and keeps the held MQTT settings", () => {
    const r = parseProject(file({}), { mqtt });
    expect(r.tabs).toHaveLength(1);
    expect(r.tabs[0].name).toBe("Table 1");
    expect(r.tabs[0].connection).toEqual(defaultConnection);
    expect(r.tabs[0].modbus).toEqual(defaultModbusConfig);
    expect(r.mqtt).toEqual(mqtt);
  });

  it("reads the older single-table layout from the top-level members", () => {
    const r = parseProject(
      file({
        connection: { mode: "tcp", tcp: { host: "10.0.0.5", port: 502 } },
        modbus: { slave_id: 3, quantity: 20 },
        display: { mode: "hex", aliases: { "1": "A" } },
      }),
      { mqtt },
    );
    expect(r.tabs).toHaveLength(1);
    expect(r.tabs[0].name).toBe("Table 1");
    expect(r.tabs[0].connection.mode).toBe("tcp");
    expect(r.tabs[0].connection.tcp).toEqual({ host: "10.0.0.5", port: 502, timeout_ms: 1000 });
    expect(r.tabs[0].modbus).toMatchObject({ slave_id: 3, quantity: 20, function_code: 3 });
    expect(r.tabs[0].displayMode).toBe("hex");
    expect(r.tabs[0].aliases).toEqual({ 1: "A" });
  });

  it("gives one default table for an empty tabs array even with a top-level connection", () => {
    const r = parseProject(file({ tabs: [], connection: { mode: "tcp" } }), { mqtt });
    expect(r.tabs).toHaveLength(1);
    expect(r.tabs[0].connection).toEqual(defaultConnection);
  });

  it("lets a tab without a connection take the file's top-level one", () => {
    const top = { mode: "tcp", tcp: { host: "127.0.0.9", port: 1502, timeout_ms: 300 } };
    const r = parseProject(file({ connection: top, tabs: [{ name: "A" }, { name: "B", connection: 5 }] }), { mqtt });
    for (const t of r.tabs) expect(t.connection.tcp).toEqual(top.tcp);
  });

  it("moves an older file's password into the held settings", () => {
    const r = parseProject(file({ mqtt: { password: "from-old-file", port: "1884", qos: 2 } }), { mqtt });
    expect(r.mqtt.password).toBe("from-old-file");
    expect(r.mqtt.port).toBe(1883);
    expect(r.mqtt.qos).toBe(2);
    expect(serializeProject({ tabs: r.tabs, mqtt: r.mqtt })).not.toContain("from-old-file");
  });
});

describe("normalizeTabs", () => {
  const one = (tab: unknown, fallback = defaultConnection) => normalizeTabs([tab], fallback)[0];

  it.each([
    ["baud rate as text keeps the default", { connection: { serial: { baud_rate: "19200" } } }, (t: Tab) => t.connection.serial.baud_rate, 9600],
    ["function code 5 becomes 3", { modbus: { function_code: 5 } }, (t: Tab) => t.modbus.function_code, 3],
    ["function code as text becomes 3", { modbus: { function_code: "4" } }, (t: Tab) => t.modbus.function_code, 3],
    ["slave 300 on rtu becomes 247", { connection: { mode: "rtu" }, modbus: { slave_id: 300 } }, (t: Tab) => t.modbus.slave_id, 247],
    ["slave 300 on tcp stays", { connection: { mode: "tcp" }, modbus: { slave_id: 300 } }, (t: Tab) => t.modbus.slave_id, 300],
    ["quantity 0 is kept", { modbus: { quantity: 0 } }, (t: Tab) => t.modbus.quantity, 0],
    ["interval 0 is kept", { modbus: { poll_interval_ms: 0 } }, (t: Tab) => t.modbus.poll_interval_ms, 0],
    ["a name of blanks takes the position", { name: "   " }, (t: Tab) => t.name, "Table 1"],
    ["a long name is trimmed and cut to 40", { name: "  " + "x".repeat(50) + " " }, (t: Tab) => t.name, "x".repeat(40)],
    ["an emoji cut in half at 40 is left out", { name: "x".repeat(39) + "\u{1F600}" }, (t: Tab) => t.name, "x".repeat(39)],
    ["an emoji that ends at 40 is kept", { name: "x".repeat(38) + "\u{1F600}z" }, (t: Tab) => t.name, "x".repeat(38) + "\u{1F600}"],
    ["float_abcd is kept", { display: { mode: "float_abcd" } }, (t: Tab) => t.displayMode, "float_abcd"],
    ["a mode in capitals is unsigned", { display: { mode: "FLOAT_ABCD" } }, (t: Tab) => t.displayMode, "unsigned"],
    ["an inherited member name is unsigned", { display: { mode: "toString" } }, (t: Tab) => t.displayMode, "unsigned"],
    ["constructor is unsigned", { display: { mode: "constructor" } }, (t: Tab) => t.displayMode, "unsigned"],
    ["a number as mode is unsigned", { display: { mode: 3 } }, (t: Tab) => t.displayMode, "unsigned"],
    ["a display that is no object is empty", { display: "hex" }, (t: Tab) => t.displayMode, "unsigned"],
  ])("%s", (_name, input, pick, expected) => {
    expect(pick(one(input))).toEqual(expected);
  });

  it("keeps the fallback's mode for a mode in capitals and lays serial and TCP over the defaults", () => {
    const fallback = { ...defaultConnection, mode: "tcp" as const, tcp: { host: "127.0.0.2", port: 9, timeout_ms: 9 } };
    const t = one({ connection: { mode: "TCP" } }, fallback);
    expect(t.connection.mode).toBe("tcp");
    expect(t.connection.tcp).toEqual({ host: "127.0.0.1", port: 5020, timeout_ms: 1000 });
  });

  it("names elements by position, keeps equal names, and turns non-objects into default tabs", () => {
    const tabs = normalizeTabs([{ name: "Same" }, 7, { name: "Same" }]);
    expect(tabs.map((t) => t.name)).toEqual(["Same", "Table 2", "Same"]);
    expect(new Set(tabs.map((t) => t.id)).size).toBe(3);
  });

  it("filters address maps by address and value", () => {
    const t = one({
      display: {
        formatOverrides: { "10": "hex", "70000": "hex", "-1": "hex", "5": "no-such-mode", "0x10": "signed" },
        aliases: { "1": 42, "2": "", " 3 ": "padded", "1e2": "hundred", "1.5": "half" },
      },
    });
    expect(t.formatOverrides).toEqual({ 10: "hex", 16: "signed" });
    expect(t.aliases).toEqual({ 2: "", 3: "padded", 100: "hundred" });
  });
});

describe("helpers", () => {
  it("isDisplayMode accepts only the 28 keys", () => {
    expect(isDisplayMode("double_hgfedcba")).toBe(true);
    expect(isDisplayMode("hasOwnProperty")).toBe(false);
    expect(isDisplayMode(undefined)).toBe(false);
  });

  it("filterAddressMap ignores non-objects", () => {
    expect(filterAddressMap([1, 2], isString)).toEqual({});
    expect(filterAddressMap(null, isString)).toEqual({});
  });

  it.each([
    ["0", { 0: "a" }],
    ["65535", { 65535: "a" }],
    ["0xFFFF", { 65535: "a" }],
    ["65536", {}],
    ["-1", {}],
    ["1.5", {}],
  ])("filterAddressMap keeps address %s only within 0 to 65535", (name, kept) => {
    expect(filterAddressMap({ [name]: "a" }, isString)).toEqual(kept);
  });

  it.each([
    ["C:\\Users\\me\\plant.json", "plant.json"],
    ["/home/me/cfg/plant.json", "plant.json"],
    ["mixed/a\\b.json", "b.json"],
    ["plain.json", "plain.json"],
  ])("fileNameOf(%s) = %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});
