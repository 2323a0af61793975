// Files of any content: either they open with every bad member repaired, or
// they give one of the two load errors. Never a page that fails to draw.
import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import App from "../App";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { csvHeader } from "../publishing/csvLog";
import { invalidJsonError, notProjectError, parseProject } from "./project";
import { defaultMqttSettings } from "../publishing/mqttSettings";

const mqtt = defaultMqttSettings();
let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
});

const extremeTabs = [
  {
    name: "Huge",
    connection: { mode: "tcp", tcp: { host: "", port: 1e300, timeout_ms: -5 }, serial: { baud_rate: 0.5, parity: 7 } },
    modbus: { slave_id: -1, function_code: 2, start_address: 1e9, quantity: 4e9, poll_interval_ms: 0 },
    display: {
      mode: "__proto__",
      aliases: { "0": "a".repeat(100000), "__proto__": "x", "65535": "<img src=x onerror=alert(1)>" },
      formulas: { "0": "((((((((((x" + ")".repeat(10) + "^".repeat(50), "1": "x".repeat(5000) },
      formatOverrides: { "0": "double_hgfedcba", "1": "constructor" },
    },
  },
  { name: 12, connection: null, modbus: [], display: [] },
  "not a tab",
];

describe("hostile project texts", () => {
  it("deeply nested and cut-off texts give a load error, not an exception", () => {
    const deep = "[".repeat(200000) + "]".repeat(200000);
    expect(() => parseProject(deep, { mqtt })).toThrow(notProjectError);
    const deepObject = '{"kind":"zelvorn-project","tabs":' + "[".repeat(100000) + "]".repeat(100000) + "}";
    const r = parseProject(deepObject, { mqtt });
    expect(r.tabs.map((t) => t.name)).toEqual(["Table 1"]);
    expect(() => parseProject('{"kind":"zelvorn-project","tabs":[' + "{".repeat(1000), { mqtt })).toThrow(invalidJsonError);
  });

  it("reads a large file with many tables", () => {
    const tabs = Array.from({ length: 2000 }, (_, i) => ({
      name: `T${i}`,
      modbus: { quantity: 125 },
      display: { aliases: Object.fromEntries(Array.from({ length: 125 }, (_, a) => [String(a), `alias ${a}`])) },
    }));
    const text = JSON.stringify({ kind: "zelvorn-project", version: 3, tabs });
    expect(text.length).toBeGreaterThan(4_000_000);
    const r = parseProject(text, { mqtt });
    expect(r.tabs).toHaveLength(2000);
    expect(r.tabs[1999].aliases[124]).toBe("alias 124");
  });

  it("a quantity far beyond what can be read does not make the log header endless", () => {
    const r = parseProject(JSON.stringify({ kind: "zelvorn-project", tabs: extremeTabs }), { mqtt });
    expect(r.tabs[0].modbus.quantity).toBe(4e9);
    const header = csvHeader(r.tabs);
    expect(header.length).toBeLessThanOrEqual(1 + 65536 + 10 + 10);
  });

  it("draws the page from stored tables with extreme values", async () => {
    localStorage.setItem("modbus-tabs", JSON.stringify(extremeTabs));
    fake = installFakeBridge({ set_unsaved_changes: () => null, list_serial_ports: () => [], is_server_running: () => false, get_local_ip: () => "127.0.0.1" });
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => errors.push(e.error);
    window.addEventListener("error", onError);
    try {
      await act(async () => {
        render(<App />);
      });
      const names = [...document.querySelectorAll(".tab-bar__name")].map((e) => e.textContent);
      expect(names).toEqual(["Huge", "Table 2", "Table 3"]);
      expect(screen.getAllByText(/Addr/).length).toBeGreaterThan(0);
      expect(document.querySelector("img")).toBeNull();
      expect(errors).toEqual([]);
    } finally {
      window.removeEventListener("error", onError);
    }
  });
});
