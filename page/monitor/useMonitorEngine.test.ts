import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import type { ModbusConfig, ReadResult, Tab } from "../types";
import { txDrawDelayMs, useMonitorEngine, type ReadingHooks } from "./useMonitorEngine";

function tab(id: string, modbus: Partial<ModbusConfig> = {}): Tab {
  return {
    id,
    name: `Table ${id}`,
    connection: {
      mode: "tcp",
      serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
      tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 1000 },
    },
    modbus: { slave_id: 1, function_code: 3, start_address: 0, quantity: 2, poll_interval_ms: 1000, ...modbus },
    displayMode: "unsigned",
    aliases: {},
    formulas: {},
    formatOverrides: {},
  };
}

interface Pending {
  slave: number;
  config: ModbusConfig;
  resolve(r: ReadResult): void;
  reject(e: string): void;
}

/** A device whose answers the test releases by hand. */
function heldDevice(fake: FakeBridge) {
  const pending: Pending[] = [];
  fake.on("read_modbus", (args) => {
    const config = args.config as ModbusConfig;
    return new Promise((resolve, reject) => pending.push({ slave: config.slave_id, config, resolve, reject }));
  });
  return pending;
}

const ok = (data: number[], timestamp = 1000): ReadResult => ({ success: true, data, error: null, timestamp });

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function mount(tabs: Tab[], hooks?: ReadingHooks) {
  const initialProps: { tabs: Tab[]; hooks?: ReadingHooks } = { tabs, hooks };
  return renderHook((p: { tabs: Tab[]; hooks?: ReadingHooks }) => useMonitorEngine(p.tabs, { hooks: p.hooks }), { initialProps });
}

async function connect(h: ReturnType<typeof mount>, t: Tab) {
  await act(async () => {
    await h.result.current.connectTab(t);
  });
}

let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge({ connect_tcp: () => null, connect_serial: () => null });
});
afterEach(() => {
  fake.restore();
  vi.useRealTimers();
});

const readsOf = (id: string) =>
  fake.callsOf("read_modbus").filter((a) => (a.config as ModbusConfig).slave_id === Number(id)).length;

describe("polling", () => {
  it("reads each connected tab at once and then at its own period; an unconnected tab never", async () => {
    fake.on("read_modbus", () => ok([1, 2]));
    const tabs = [tab("1", { slave_id: 1, poll_interval_ms: 500 }), tab("2", { slave_id: 2, poll_interval_ms: 2000 }), tab("3", { slave_id: 3 })];
    const h = mount(tabs);
    await connect(h, tabs[0]);
    await connect(h, tabs[1]);
    act(() => h.result.current.startPolling());
    await flush();
    expect([readsOf("1"), readsOf("2"), readsOf("3")]).toEqual([1, 1, 0]);
    await advance(2000);
    expect([readsOf("1"), readsOf("2"), readsOf("3")]).toEqual([5, 2, 0]);
    await advance(2000);
    expect([readsOf("1"), readsOf("2"), readsOf("3")]).toEqual([9, 3, 0]);
    expect(h.result.current.runtimeOf("1").rxCount).toBe(9);
    expect(h.result.current.runtimeOf("3").txCount).toBe(0);
  });

  it("never queues a second read of a slow device: one request out, tx counted per request", async () => {
    let out = 0;
    let maxOut = 0;
    const sentAt: number[] = [];
    fake.on("read_modbus", () => {
      out++;
      maxOut = Math.max(maxOut, out);
      sentAt.push(Date.now());
      return new Promise((resolve) =>
        setTimeout(() => {
          out--;
          resolve({ success: false, data: [], error: "Timeout", timestamp: Date.now() });
        }, 3000),
      );
    });
    const t = tab("1", { poll_interval_ms: 1000 });
    const h = mount([t]);
    await connect(h, t);
    act(() => h.result.current.startPolling());
    await advance(20_000);
    expect(maxOut).toBe(1);
    const gaps = sentAt.slice(1).map((s, i) => s - sentAt[i]);
    expect(gaps.length).toBeGreaterThanOrEqual(4);
    for (const g of gaps) expect(g === 3000 || g === 4000).toBe(true);
    const rt = h.result.current.runtimeOf("1");
    expect(rt.txCount).toBe(sentAt.length);
    expect(rt.txCount).toBeLessThan(20);
    expect(rt.connStatus).toBe("connected");
    expect(rt.lastError).toBe("Timeout");
  });

  it("stops by itself when the last connected tab goes, and reconnecting does not restart it", async () => {
    fake.on("read_modbus", () => ok([1, 2]));
    const t = tab("1");
    const h = mount([t]);
    await connect(h, t);
    act(() => h.result.current.startPolling());
    await flush();
    expect(h.result.current.polling).toBe(true);
    act(() => h.result.current.disconnectTab("1"));
    await flush();
    expect(h.result.current.polling).toBe(false);
    await connect(h, t);
    expect(h.result.current.polling).toBe(false);
    const before = readsOf("1");
    await advance(5000);
    expect(readsOf("1")).toBe(before);
  });

  it("stops when the last connected tab is closed", async () => {
    fake.on("read_modbus", () => ok([1, 2]));
    const a = tab("1");
    const b = tab("2");
    const h = mount([a, b]);
    await connect(h, a);
    act(() => h.result.current.startPolling());
    await flush();
    h.rerender({ tabs: [b] });
    act(() => h.result.current.forgetTab("1"));
    await flush();
    expect(h.result.current.polling).toBe(false);
    expect(h.result.current.runtimes["1"]).toBeUndefined();
  });

  it("reads a tab that connects while polling at once and restarts the other tab's period", async () => {
    fake.on("read_modbus", () => ok([1, 2]));
    const a = tab("1", { slave_id: 1, poll_interval_ms: 1000 });
    const b = tab("2", { slave_id: 2, poll_interval_ms: 1000 });
    const h = mount([a, b]);
    await connect(h, a);
    act(() => h.result.current.startPolling());
    await advance(600);
    expect([readsOf("1"), readsOf("2")]).toEqual([1, 0]);
    await connect(h, b);
    await flush();
    expect(readsOf("2")).toBe(1);
    // Without the restart tab 1 would be read at 1000 ms.
    await advance(500);
    expect(readsOf("1")).toBe(1);
    await advance(500);
    expect([readsOf("1"), readsOf("2")]).toEqual([2, 2]);
  });

  it("rebuilds the timers when a connected tab's period changes, not for an unconnected tab", async () => {
    fake.on("read_modbus", () => ok([1, 2]));
    const a = tab("1", { slave_id: 1, poll_interval_ms: 1000 });
    const b = tab("2", { slave_id: 2, poll_interval_ms: 1000 });
    const h = mount([a, b]);
    await connect(h, a);
    act(() => h.result.current.startPolling());
    await advance(900);
    const key = h.result.current.pollTimersKey;
    h.rerender({ tabs: [a, { ...b, modbus: { ...b.modbus, poll_interval_ms: 300 } }] });
    expect(h.result.current.pollTimersKey).toBe(key);
    await advance(100);
    expect(readsOf("1")).toBe(2);
    const a2 = { ...a, modbus: { ...a.modbus, poll_interval_ms: 250 } };
    h.rerender({ tabs: [a2, b] });
    expect(h.result.current.pollTimersKey).toBe("1:250");
    await advance(1000);
    expect(readsOf("1")).toBe(6);
  });

  it("stopping lets a read in flight finish and be filed", async () => {
    const pending = heldDevice(fake);
    const t = tab("1");
    const h = mount([t]);
    await connect(h, t);
    act(() => h.result.current.startPolling());
    await flush();
    act(() => h.result.current.stopPolling());
    pending[0].resolve(ok([5, 6]));
    await flush();
    expect(h.result.current.runtimeOf("1").rows).toEqual([
      { address: 0, value: 5 },
      { address: 1, value: 6 },
    ]);
    await advance(5000);
    expect(pending.length).toBe(1);
  });
});

describe("read step", () => {
  it("guards: an unknown, unconnected or busy tab is not read; force skips only the connection guard", async () => {
    const pending = heldDevice(fake);
    const t = tab("1");
    const h = mount([t]);
    act(() => h.result.current.readTab("nope", true));
    act(() => h.result.current.readTab("1"));
    await flush();
    expect(pending.length).toBe(0);
    act(() => h.result.current.readTab("1", true));
    await flush();
    expect(pending.length).toBe(1);
    act(() => h.result.current.readTab("1", true));
    await flush();
    expect(pending.length).toBe(1);
    expect(h.result.current.readsInFlight.current.has("1")).toBe(true);
    pending[0].resolve(ok([1, 2]));
    await flush();
    expect(h.result.current.readsInFlight.current.has("1")).toBe(false);
    act(() => h.result.current.readTab("1", true));
    await flush();
    expect(pending.length).toBe(2);
  });

  const lateAnswerCases: { change: string; edit: (t: Tab) => Tab | null; filed: boolean }[] = [
    { change: "quantity", edit: (t) => ({ ...t, modbus: { ...t.modbus, quantity: 3 } }), filed: false },
    { change: "start address", edit: (t) => ({ ...t, modbus: { ...t.modbus, start_address: 1 } }), filed: false },
    { change: "function code", edit: (t) => ({ ...t, modbus: { ...t.modbus, function_code: 4 } }), filed: false },
    { change: "slave id", edit: (t) => ({ ...t, modbus: { ...t.modbus, slave_id: 9 } }), filed: true },
    { change: "poll interval", edit: (t) => ({ ...t, modbus: { ...t.modbus, poll_interval_ms: 5000 } }), filed: true },
    { change: "tab closed", edit: () => null, filed: false },
  ];

  it.each(lateAnswerCases)("a late answer after a change of $change is filed: $filed", async ({ edit, filed }) => {
    const pending = heldDevice(fake);
    const t = tab("1");
    const other = tab("2");
    const h = mount([t, other]);
    await connect(h, t);
    act(() => h.result.current.readTab("1"));
    await flush();
    pending[0].resolve(ok([1, 2], 100));
    await flush();
    act(() => h.result.current.readTab("1"));
    await flush();

    const edited = edit(t);
    h.rerender({ tabs: edited ? [edited, other] : [other] });
    if (!edited) act(() => h.result.current.forgetTab("1"));
    await flush();
    const cleared = h.result.current.runtimeOf("1");
    if (!filed) {
      expect(cleared.rows).toEqual([]);
      expect(cleared.history).toEqual({});
      expect(cleared.lastUpdate).toBeNull();
      expect(h.result.current.latestRows.current["1"]).toBeUndefined();
    }

    pending[1].resolve(ok([7, 8], 200));
    await flush();
    const rt = h.result.current.runtimeOf("1");
    if (filed) {
      expect(rt).toMatchObject({ txCount: 2, rxCount: 2, errorCount: 0, lastUpdate: 200 });
      expect(rt.rows.map((r) => r.value)).toEqual([7, 8]);
    } else if (edited) {
      expect(rt).toMatchObject({ txCount: 2, rxCount: 1, errorCount: 0, rows: [], lastUpdate: null, connStatus: "connected" });
    } else {
      expect(h.result.current.runtimes["1"]).toBeUndefined();
      expect(h.result.current.latestRows.current["1"]).toBeUndefined();
    }
    expect(h.result.current.readsInFlight.current.size).toBe(0);
  });

  it("keeps the last 60 values per address and 60 timestamps; addresses left out of a read drop out", async () => {
    let n = 0;
    fake.on("read_modbus", (args) => {
      n++;
      const q = (args.config as ModbusConfig).quantity;
      return ok(Array.from({ length: q }, (_, i) => n * 10 + i), n);
    });
    const t = tab("1", { start_address: 100, quantity: 2 });
    const h = mount([t]);
    await connect(h, t);
    for (let i = 0; i < 61; i++) {
      act(() => h.result.current.readTab("1"));
      await flush();
    }
    let rt = h.result.current.runtimeOf("1");
    expect(rt.rxCount).toBe(61);
    expect(rt.historyTimestamps.length).toBe(60);
    expect(rt.historyTimestamps[0]).toBe(2);
    expect(rt.historyTimestamps[59]).toBe(61);
    expect(Object.keys(rt.history).map(Number).sort()).toEqual([100, 101]);
    expect(rt.history[100]).toEqual(Array.from({ length: 60 }, (_, i) => (i + 2) * 10));
    expect(rt.history[101][59]).toBe(611);
    expect(rt.rows).toEqual([
      { address: 100, value: 610 },
      { address: 101, value: 611 },
    ]);

    // Same range key cannot change without a reset, so a shorter answer
    // (a device returning fewer values) shows how the map is rebuilt.
    fake.on("read_modbus", () => ok([1], 99));
    act(() => h.result.current.readTab("1"));
    await flush();
    rt = h.result.current.runtimeOf("1");
    expect(Object.keys(rt.history)).toEqual(["100"]);
    expect(rt.history[100].length).toBe(60);
    expect(rt.history[100][59]).toBe(1);
  });

  it("counts failures: a null error is \"Unknown error\", a rejection its text; a success clears it", async () => {
    const h = mount([tab("1")]);
    await connect(h, tab("1"));
    const answers: (() => unknown)[] = [
      () => ({ success: false, data: [], error: null, timestamp: 5 }),
      () => Promise.reject("Serial open error: No such file"),
      () => ok([1, 2], 6),
    ];
    const seen: [number, number, number, string][] = [];
    for (const answer of answers) {
      fake.on("read_modbus", answer);
      act(() => h.result.current.readTab("1"));
      await flush();
      const rt = h.result.current.runtimeOf("1");
      seen.push([rt.txCount, rt.rxCount, rt.errorCount, rt.lastError]);
    }
    expect(seen).toEqual([
      [1, 0, 1, "Unknown error"],
      [2, 0, 2, "Serial open error: No such file"],
      [3, 1, 2, ""],
    ]);
    expect(h.result.current.runtimeOf("1").connStatus).toBe("connected");
  });

  it("sends the tab's connection and settings as they are when the read starts", async () => {
    const pending = heldDevice(fake);
    const t = tab("1", { slave_id: 4, start_address: 10, quantity: 5 });
    const h = mount([t]);
    await connect(h, t);
    act(() => h.result.current.readTab("1"));
    await flush();
    expect(fake.callsOf("read_modbus")[0]).toEqual({ connection: t.connection, config: t.modbus });
    pending[0].resolve(ok([1, 2, 3, 4, 5]));
    await flush();
    expect(h.result.current.runtimeOf("1").rows.map((r) => r.address)).toEqual([10, 11, 12, 13, 14]);
  });
});

describe("drawing", () => {
  it("one reading is one render; a request whose answer is slow shows its count by itself", async () => {
    const pending = heldDevice(fake);
    const tabs = [tab("1")];
    let renders = 0;
    const h = renderHook(() => {
      renders++;
      return useMonitorEngine(tabs);
    });
    await connect(h, tabs[0]);
    await flush();
    const start = renders;
    act(() => h.result.current.readTab("1"));
    await flush();
    expect(renders).toBe(start);
    pending[0].resolve(ok([1, 2], 10));
    await flush();
    expect(renders).toBe(start + 1);
    expect(h.result.current.runtimeOf("1")).toMatchObject({ txCount: 1, rxCount: 1, lastUpdate: 10 });

    act(() => h.result.current.readTab("1"));
    await advance(txDrawDelayMs);
    expect(renders).toBe(start + 2);
    expect(h.result.current.runtimeOf("1")).toMatchObject({ txCount: 2, rxCount: 1 });
    pending[1].resolve(ok([3, 4], 20));
    await flush();
    expect(renders).toBe(start + 3);
    expect(h.result.current.runtimeOf("1")).toMatchObject({ txCount: 2, rxCount: 2, lastUpdate: 20 });
  });

  it("a request counted just before its tab is closed leaves no entry behind", async () => {
    heldDevice(fake);
    const tabs = [tab("1")];
    const h = renderHook(() => useMonitorEngine(tabs));
    await connect(h, tabs[0]);
    act(() => h.result.current.readTab("1"));
    act(() => h.result.current.forgetTab("1"));
    await advance(txDrawDelayMs * 2);
    expect(h.result.current.runtimes).toEqual({});
  });
});

describe("reading hooks", () => {
  it("append then publish after latestRows holds the reading, each only while its flag is set", async () => {
    const events: string[] = [];
    const hooksFor = (logging: boolean, mqttConnected: boolean): ReadingHooks => ({
      logging,
      mqttConnected,
      appendCsvRow: (ts) => events.push(`csv ${ts} ${JSON.stringify(h.result.current.latestRows.current)}`),
      publishReading: (ts) => events.push(`mqtt ${ts}`),
    });
    let ts = 0;
    fake.on("read_modbus", () => ok([ts, ts], ++ts * 100));
    const a = tab("1");
    const b = tab("2", { slave_id: 2 });
    const h = mount([a, b], hooksFor(true, true));
    await connect(h, a);
    await connect(h, b);
    act(() => h.result.current.readTab("1"));
    await flush();
    act(() => h.result.current.readTab("2"));
    await flush();
    expect(events).toEqual([
      `csv 100 {"1":[{"address":0,"value":0},{"address":1,"value":0}]}`,
      "mqtt 100",
      `csv 200 {"1":[{"address":0,"value":0},{"address":1,"value":0}],"2":[{"address":0,"value":1},{"address":1,"value":1}]}`,
      "mqtt 200",
    ]);

    events.length = 0;
    for (const [logging, mqtt, expected] of [
      [false, true, ["mqtt 300"]],
      [true, false, ["csv"]],
      [false, false, []],
    ] as const) {
      h.rerender({ tabs: [a, b], hooks: hooksFor(logging, mqtt) });
      act(() => h.result.current.readTab("1"));
      await flush();
      expect(events.map((e) => (e.startsWith("csv") ? "csv" : e))).toEqual(expected);
      events.length = 0;
    }
  });

  it("a failing hook neither stops the other hook nor touches the runtime", async () => {
    const published: number[] = [];
    fake.on("read_modbus", () => ok([1, 2], 42));
    const t = tab("1");
    const h = mount([t], {
      logging: true,
      mqttConnected: true,
      appendCsvRow: () => {
        throw new Error("disk full");
      },
      publishReading: (ts) => {
        published.push(ts);
        return Promise.reject("broker gone");
      },
    });
    await connect(h, t);
    act(() => h.result.current.readTab("1"));
    await flush();
    expect(published).toEqual([42]);
    expect(h.result.current.runtimeOf("1")).toMatchObject({ rxCount: 1, errorCount: 0, lastError: "" });
    expect(h.result.current.readsInFlight.current.size).toBe(0);
  });
});

describe("connect, disconnect and clear", () => {
  it("connect marks the tab connecting, then connected or error with the text; disconnect calls nothing", async () => {
    let release!: () => void;
    fake.on("connect_tcp", () => new Promise<null>((r) => (release = () => r(null))));
    const t = tab("1");
    const h = mount([t]);
    let done!: Promise<void>;
    act(() => {
      done = h.result.current.connectTab(t);
    });
    expect(h.result.current.runtimeOf("1").connStatus).toBe("connecting");
    expect(h.result.current.anyTabConnecting).toBe(true);
    expect(fake.callsOf("connect_tcp")).toEqual([{ config: t.connection.tcp }]);
    await act(async () => {
      release();
      await done;
    });
    expect(h.result.current.runtimeOf("1").connStatus).toBe("connected");
    expect(h.result.current.anyTabConnected).toBe(true);

    const before = fake.calls.length;
    act(() => h.result.current.disconnectTab("1"));
    expect(fake.calls.length).toBe(before);
    expect(h.result.current.runtimeOf("1")).toMatchObject({ connStatus: "disconnected", connError: "" });

    fake.on("connect_tcp", () => Promise.reject("Cannot connect to 127.0.0.1:5020: Connection refused"));
    await connect(h, t);
    expect(h.result.current.runtimeOf("1")).toMatchObject({
      connStatus: "error",
      connError: "Cannot connect to 127.0.0.1:5020: Connection refused",
    });
    expect(h.result.current.anyTabConnected).toBe(false);
  });

  it("an rtu tab tests its serial settings", async () => {
    const t = tab("1");
    const rtu: Tab = { ...t, connection: { ...t.connection, mode: "rtu", serial: { ...t.connection.serial, port: "/dev/ttyS9" } } };
    const h = mount([rtu]);
    await connect(h, rtu);
    expect(fake.callsOf("connect_serial")).toEqual([{ config: rtu.connection.serial }]);
    expect(fake.callsOf("connect_tcp")).toEqual([]);
  });

  it("the answer goes to the tab that was connected even when another tab became active", async () => {
    let release!: () => void;
    fake.on("connect_tcp", () => new Promise<null>((r) => (release = () => r(null))));
    const a = tab("1");
    const b = tab("2");
    const h = mount([a, b]);
    let done!: Promise<void>;
    act(() => {
      done = h.result.current.connectTab(a);
    });
    await act(async () => {
      release();
      await done;
    });
    expect(h.result.current.runtimeOf("1").connStatus).toBe("connected");
    expect(h.result.current.runtimeOf("2").connStatus).toBe("disconnected");
  });

  it("Clear keeps connection state and polling, resets data, and still files a read that was in flight", async () => {
    const pending = heldDevice(fake);
    const t = tab("1");
    const h = mount([t]);
    await connect(h, t);
    act(() => h.result.current.readTab("1"));
    await flush();
    pending[0].resolve(ok([1, 2], 10));
    await flush();
    act(() => h.result.current.startPolling());
    await flush();
    expect(pending.length).toBe(2);
    expect(h.result.current.hasData).toBe(true);

    act(() => h.result.current.clearAllRuntime());
    expect(h.result.current.latestRows.current).toEqual({});
    expect(h.result.current.hasData).toBe(false);
    expect(h.result.current.runtimeOf("1")).toMatchObject({
      connStatus: "connected",
      txCount: 0,
      rxCount: 0,
      rows: [],
      historyTimestamps: [],
      lastUpdate: null,
    });
    expect(h.result.current.polling).toBe(true);

    pending[1].resolve(ok([3, 4], 20));
    await flush();
    expect(h.result.current.runtimeOf("1")).toMatchObject({ txCount: 0, rxCount: 1, lastUpdate: 20 });
    expect(h.result.current.runtimeOf("1").history).toEqual({ 0: [3], 1: [4] });
    await advance(1000);
    expect(pending.length).toBe(3);
  });

  it("a tab closed while its connection test runs gets no runtime back", async () => {
    let release!: () => void;
    fake.on("connect_tcp", () => new Promise<null>((r) => (release = () => r(null))));
    const a = tab("1");
    const b = tab("2");
    const h = mount([a, b]);
    let done!: Promise<void>;
    act(() => {
      done = h.result.current.connectTab(a);
    });
    h.rerender({ tabs: [b] });
    act(() => h.result.current.forgetTab("1"));
    await act(async () => {
      release();
      await done;
    });
    expect(h.result.current.runtimes["1"]).toBeUndefined();
    expect(h.result.current.anyTabConnected).toBe(false);
  });
});

describe("a tab that is not shown", () => {
  // The shown tab is a variable the test changes; every render of the host is counted.
  function mountShowing(tabs: Tab[], hooks?: ReadingHooks) {
    const view = { shown: tabs[0].id, renders: 0 };
    const h = renderHook(
      (p: { tabs: Tab[] }) => {
        view.renders++;
        return useMonitorEngine(p.tabs, { hooks, isShown: (id) => id === view.shown });
      },
      { initialProps: { tabs } },
    );
    return { h, view };
  }

  it("renders nothing for a reading that leaves its dot and the flags as they were, yet is filed in full", async () => {
    let n = 0;
    fake.on("read_modbus", (args) => {
      const slave = (args.config as ModbusConfig).slave_id;
      n++;
      return slave === 2 && n === 4 ? { success: false, data: [], error: "Timeout", timestamp: n } : ok([n, -n], n);
    });
    const filed: number[] = [];
    const tabs = [tab("1", { slave_id: 1 }), tab("2", { slave_id: 2 })];
    const { h, view } = mountShowing(tabs, { logging: true, appendCsvRow: (t) => filed.push(t), mqttConnected: true, publishReading: (t) => filed.push(-t) });
    await connect(h, tabs[0]);
    await connect(h, tabs[1]);
    const read = async (id: string) => {
      act(() => h.result.current.readTab(id));
      await flush();
    };

    await read("2"); // first reading: the dot turns from idle to ok
    const afterFirst = view.renders;
    await read("2");
    await read("2");
    expect(view.renders).toBe(afterFirst);
    expect(filed).toEqual([1, -1, 2, -2, 3, -3]);
    expect(h.result.current.latestRows.current["2"]).toEqual([
      { address: 0, value: 3 },
      { address: 1, value: -3 },
    ]);
    // Asked for, the runtime is whole.
    expect(h.result.current.runtimeOf("2")).toMatchObject({ txCount: 3, rxCount: 3, history: { 0: [1, 2, 3], 1: [-1, -2, -3] }, historyTimestamps: [1, 2, 3] });

    await read("2"); // a failure changes the dot
    expect(view.renders).toBeGreaterThan(afterFirst);
    expect(h.result.current.runtimes["2"]).toMatchObject({ errorCount: 1, lastError: "Timeout" });

    const beforeShown = view.renders;
    await read("1"); // the shown tab draws every reading
    expect(view.renders).toBeGreaterThan(beforeShown);
    expect(h.result.current.runtimes["1"]).toMatchObject({ rxCount: 1, history: { 0: [5], 1: [-5] } });
  });

  it("shows its whole history once it is shown, and a reset drops what waited", async () => {
    let n = 0;
    fake.on("read_modbus", () => {
      n++;
      return ok([n], n);
    });
    const tabs = [tab("1", { slave_id: 1 }), tab("2", { slave_id: 2, quantity: 1 })];
    const { h, view } = mountShowing(tabs);
    await connect(h, tabs[1]);
    for (let i = 0; i < 65; i++) {
      act(() => h.result.current.readTab("2"));
      await flush();
    }
    view.shown = "2";
    h.rerender({ tabs });
    const shown = h.result.current.runtimes["2"];
    expect(shown.history[0]).toEqual(Array.from({ length: 60 }, (_, i) => i + 6));
    expect(shown.historyTimestamps).toEqual(Array.from({ length: 60 }, (_, i) => i + 6));
    expect(shown.rxCount).toBe(65);

    view.shown = "1";
    h.rerender({ tabs });
    act(() => h.result.current.readTab("2"));
    await flush();
    act(() => h.result.current.clearAllRuntime());
    act(() => h.result.current.readTab("2"));
    await flush();
    expect(h.result.current.runtimeOf("2")).toMatchObject({ rxCount: 1, history: { 0: [67] }, historyTimestamps: [67] });

    // A new range empties it, readings that waited included.
    act(() => h.result.current.readTab("2"));
    await flush();
    const moved = [tabs[0], { ...tabs[1], modbus: { ...tabs[1].modbus, start_address: 10 } }];
    h.rerender({ tabs: moved });
    await flush();
    view.shown = "2";
    h.rerender({ tabs: moved });
    expect(h.result.current.runtimes["2"]).toMatchObject({ rows: [], history: {}, historyTimestamps: [] });
  });
});
