import { describe, expect, it } from "vitest";
import { loadInitialTabs, readStoredJson, tablesPrint, tabsPrint, writeStoredTabs } from "./storage";
import { newTab } from "./tabs";

describe("stored tables", () => {
  it("starts with one default table on empty storage", () => {
    const tabs = loadInitialTabs();
    expect(tabs.map((t) => t.name)).toEqual(["Table 1"]);
    expect(tabs[0].modbus.function_code).toBe(3);
  });

  it("does not read the older keys while modbus-tabs holds an array, even an empty one", () => {
    localStorage.setItem("modbus-aliases", JSON.stringify({ 3: "Old" }));
    localStorage.setItem("modbus-tabs", "[]");
    expect(loadInitialTabs()[0].aliases).toEqual({});
  });

  it.each([['{"name":"x"}'], ["{damaged"], [""]])("builds the one table from the older keys when modbus-tabs is %j", (stored) => {
    localStorage.setItem("modbus-tabs", stored);
    localStorage.setItem("modbus-aliases", JSON.stringify({ 3: "Pressure", 70000: "Too far" }));
    localStorage.setItem("modbus-format-overrides", JSON.stringify({ 4: "no-such-mode" }));
    localStorage.setItem("modbus-formulas", JSON.stringify({ 3: "x*2" }));
    const [tab] = loadInitialTabs();
    expect(tab.name).toBe("Table 1");
    expect(tab.aliases).toEqual({ 3: "Pressure" });
    expect(tab.formatOverrides).toEqual({});
    expect(tab.formulas).toEqual({ 3: "x*2" });
  });

  it("repairs a stored serial tab and writes compact JSON back", () => {
    localStorage.setItem(
      "modbus-tabs",
      JSON.stringify([{ name: "Line", connection: { mode: "rtu" }, modbus: { function_code: 7, slave_id: 250 } }]),
    );
    const tabs = loadInitialTabs();
    expect(tabs[0].modbus).toMatchObject({ function_code: 3, slave_id: 247 });
    const print = writeStoredTabs(tabs);
    const text = localStorage.getItem("modbus-tabs")!;
    expect(print).toBe(tablesPrint(text));
    expect(print).toBe(tabsPrint(tabs));
    expect(text).not.toMatch(/\s/);
    expect(text.startsWith('[{"name":"Line","connection":{"mode":"rtu","serial":{"port":""')).toBe(true);
    expect((readStoredJson("modbus-tabs") as { modbus: { slave_id: number } }[])[0].modbus.slave_id).toBe(247);
  });

  it("survives storage that refuses writes", () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    try {
      expect(writeStoredTabs([newTab("A")])).toBeNull();
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});

describe("the fingerprint of stored tables", () => {
  it("tells apart texts that differ in one unit, in order or in length, and is the same for the same text", () => {
    const base = JSON.stringify([{ name: "Table 1" }]);
    const others = [
      JSON.stringify([{ name: "Table 2" }]),
      JSON.stringify([{ name: "Table 1" }, { name: "Table 2" }]),
      base.slice(0, -1),
      base + " ",
      "",
      "ab",
      "ba",
    ];
    const prints = new Set([base, ...others].map(tablesPrint));
    expect(prints.size).toBe(others.length + 1);
    expect(tablesPrint(base)).toBe(tablesPrint(String(base)));
  });

  it("follows a change deep inside a large text", () => {
    const big = "x".repeat(3_000_000);
    const changed = big.slice(0, 1_500_000) + "y" + big.slice(1_500_001);
    expect(tablesPrint(changed)).not.toBe(tablesPrint(big));
  });
});
