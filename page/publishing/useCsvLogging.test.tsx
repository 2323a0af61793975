import { act, renderHook } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { RegisterRow, Tab } from "../types";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { newTab } from "../workspace/tabs";
import { useCsvLogging } from "./useCsvLogging";

let fake: FakeBridge;
afterEach(() => fake?.restore());

const boiler: Tab = { ...newTab("Boiler"), aliases: { 0: "Temp" }, modbus: { ...newTab("x").modbus, start_address: 0, quantity: 2 } };

/** The hook over a tab list that the test replaces, as the App holds it. */
function mount(handlers: Parameters<typeof installFakeBridge>[0], rows: Record<string, RegisterRow[]> = {}) {
  fake = installFakeBridge({
    "plugin:dialog|save": () => "/logs/plant.csv",
    start_csv_log: () => null,
    append_csv_log: () => null,
    stop_csv_log: () => null,
    ...handlers,
  });
  return renderHook(
    ({ tabs }: { tabs: Tab[] }) => {
      const tabsRef = useRef(tabs);
      tabsRef.current = tabs;
      const latest = useRef<Record<string, RegisterRow[]>>(rows);
      return useCsvLogging(tabs, tabsRef, latest);
    },
    { initialProps: { tabs: [boiler] } },
  );
}

const state = (r: { current: ReturnType<typeof useCsvLogging> }) => ({
  logging: r.current.logging,
  ref: r.current.loggingRef.current,
  path: r.current.logPath,
  error: r.current.logError,
});

describe("useCsvLogging", () => {
  it("starts with the header of the tables, appends rows and stops", async () => {
    const { result } = mount({}, { [boiler.id]: [{ address: 0, value: 215 }, { address: 1, value: 7 }] });
    await act(() => result.current.startLogging());
    expect(fake.callsOf("start_csv_log")).toEqual([{ path: "/logs/plant.csv", headers: ["timestamp", "Temp", "Addr 1"] }]);
    expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "" });
    await act(async () => result.current.appendCsvRow(Date.UTC(2024, 4, 1, 10, 20, 30, 123)));
    expect(fake.callsOf("append_csv_log")).toEqual([{ row: ["2024-05-01T10:20:30.123Z", "215", "7"] }]);
    await act(() => result.current.stopLogging());
    expect(fake.callsOf("stop_csv_log")).toHaveLength(1);
    expect(state(result)).toEqual({ logging: false, ref: false, path: null, error: "" });
  });

  it.each<[string, Parameters<typeof installFakeBridge>[0], string, number]>([
    ["a cancelled dialog", { "plugin:dialog|save": () => null }, "", 0],
    ["a failing dialog", { "plugin:dialog|save": () => { throw "dialog failed"; } }, "dialog failed", 0],
    ["a failing start", { start_csv_log: () => { throw "Cannot create file: /logs/plant.csv: Permission denied"; } },
      "Cannot create file: /logs/plant.csv: Permission denied", 1],
  ])("%s leaves logging off and shows %j", async (_name, handlers, error, starts) => {
    const { result } = mount(handlers);
    await act(() => result.current.startLogging());
    expect(fake.callsOf("start_csv_log")).toHaveLength(starts);
    expect(state(result)).toEqual({ logging: false, ref: false, path: null, error });
  });

  it("a new start clears the last error", async () => {
    let fail = true;
    const { result } = mount({ start_csv_log: () => { if (fail) throw "Cannot create file: x"; return null; } });
    await act(() => result.current.startLogging());
    expect(result.current.logError).toBe("Cannot create file: x");
    fail = false;
    await act(() => result.current.startLogging());
    expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "" });
  });

  it("a failing row is shown and logging goes on, each row tried again", async () => {
    let failing = true;
    const { result } = mount({ append_csv_log: () => { if (failing) throw "Not logging"; return null; } });
    await act(() => result.current.startLogging());
    await act(async () => result.current.appendCsvRow(1000));
    expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "Not logging" });
    failing = false;
    await act(async () => result.current.appendCsvRow(2000));
    expect(fake.callsOf("append_csv_log")).toHaveLength(2);
    expect(result.current.logging).toBe(true);
  });

  // Rows whose answers the test gives, in the order they were sent.
  function heldRows() {
    const pending: ((error: string) => void)[] = [];
    const handler = () => new Promise<null>((_resolve, reject) => pending.push(reject));
    return { pending, handler };
  }

  it.each<[string, string, string]>([
    ["the stop's own refusal", "Not logging", ""],
    ["a write error", "No space left on device (os error 28)", "No space left on device (os error 28)"],
  ])("a row answered after the stop was asked: %s shows %j", async (_name, answer, shown) => {
    const rows = heldRows();
    const { result } = mount({ append_csv_log: rows.handler });
    await act(() => result.current.startLogging());
    await act(async () => result.current.appendCsvRow(1000));
    await act(() => result.current.stopLogging());
    await act(async () => rows.pending[0](answer));
    expect(state(result)).toEqual({ logging: false, ref: false, path: null, error: shown });
  });

  it("a row refused after the automatic stop keeps its notice", async () => {
    const rows = heldRows();
    const { result, rerender } = mount({ append_csv_log: rows.handler });
    await act(() => result.current.startLogging());
    await act(async () => result.current.appendCsvRow(1000));
    await act(async () => rerender({ tabs: [{ ...boiler, modbus: { ...boiler.modbus, quantity: 3 } }] }));
    expect(result.current.logError).toBe("Logging stopped: tables or register range changed");
    await act(async () => rows.pending[0]("Not logging"));
    expect(result.current.logError).toBe("Logging stopped: tables or register range changed");
  });

  it("after a stop and a new start, only rows of the new log show their refusal", async () => {
    const rows = heldRows();
    const { result } = mount({ append_csv_log: rows.handler });
    await act(() => result.current.startLogging());
    await act(async () => result.current.appendCsvRow(1000));
    await act(() => result.current.stopLogging());
    await act(() => result.current.startLogging());
    await act(async () => rows.pending[0]("Not logging"));
    expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "" });
    await act(async () => result.current.appendCsvRow(2000));
    await act(async () => rows.pending[1]("Not logging"));
    expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "Not logging" });
  });

  it.each<[string, boolean, (t: Tab) => Tab[]]>([
    ["a changed quantity", true, (t) => [{ ...t, modbus: { ...t.modbus, quantity: 3 } }]],
    ["a changed start address", true, (t) => [{ ...t, modbus: { ...t.modbus, start_address: 10 } }]],
    ["a changed function code", true, (t) => [{ ...t, modbus: { ...t.modbus, function_code: 4 } }]],
    ["an added table", true, (t) => [t, newTab("Pump")]],
    ["a renamed table", false, (t) => [{ ...t, name: "Kessel" }]],
    ["a new alias", false, (t) => [{ ...t, aliases: { 1: "Flow" } }]],
  ])("%s while logging stops the log: %s", async (_name, stops, change) => {
    const { result, rerender } = mount({});
    await act(() => result.current.startLogging());
    await act(async () => rerender({ tabs: change(boiler) }));
    if (stops) {
      expect(fake.callsOf("stop_csv_log")).toHaveLength(1);
      expect(state(result)).toEqual({ logging: false, ref: false, path: null, error: "Logging stopped: tables or register range changed" });
    } else {
      expect(fake.callsOf("stop_csv_log")).toHaveLength(0);
      expect(state(result)).toEqual({ logging: true, ref: true, path: "/logs/plant.csv", error: "" });
    }
  });
});
