// Time of one table update per reading: 2,000 coils, and 125 registers in a
// 64-bit mode, each with every value changed (worst case) and with a tenth
// changed. Runs in jsdom (`npx vitest bench --run bench/`); the figures are
// printed, not checked.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { bench, describe } from "vitest";
import { initialTabRuntime } from "../monitor/engine";
import RegisterTable from "../monitor/RegisterTable";
import type { DisplayMode, Tab, TabRuntime } from "../types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function tabFor(fc: number, quantity: number, mode: DisplayMode): Tab {
  return {
    id: "bench",
    name: "bench",
    connection: {
      mode: "tcp",
      serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "none", timeout_ms: 1000 },
      tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 1000 },
    },
    modbus: { slave_id: 1, function_code: fc, start_address: 0, quantity, poll_interval_ms: 100 },
    displayMode: mode,
    aliases: { 0: "first" },
    formulas: { 0: "x/10", 4: "(x-32)*5/9" },
    formatOverrides: {},
  };
}

function runtimeFor(values: number[], tick: number): TabRuntime {
  return {
    ...initialTabRuntime,
    rows: values.map((value, address) => ({ address, value })),
    lastUpdate: 1_700_000_000_000 + tick * 100,
  };
}

function setup(fc: number, quantity: number, mode: DisplayMode, changedShare: number, range: number) {
  let root: Root;
  let host: HTMLElement;
  let values = Array.from({ length: quantity }, (_, i) => i % range);
  let tick = 0;
  const tab = tabFor(fc, quantity, mode);
  // stable, as the App's is: a new function would redraw every row
  const updateTab = () => {};
  const draw = () =>
    act(() => root.render(<RegisterTable tab={tab} runtime={runtimeFor(values, tick)} polling updateTab={updateTab} />));
  return {
    before() {
      host = document.createElement("div");
      document.body.appendChild(host);
      root = createRoot(host);
      draw();
    },
    after() {
      act(() => root.unmount());
      host.remove();
    },
    update() {
      tick++;
      const step = Math.max(1, Math.round(1 / changedShare));
      values = values.map((v, i) => ((i + tick) % step === 0 ? (v + 1 + tick) % range : v));
      draw();
    },
  };
}

const cases: [string, number, number, DisplayMode, number, number][] = [
  ["2,000 coils, all changed", 1, 2000, "unsigned", 1, 2],
  ["2,000 coils, a tenth changed", 1, 2000, "unsigned", 0.1, 2],
  ["125 registers as Int64, all changed", 3, 125, "int64_abcdefgh", 1, 65536],
  ["125 registers as Double, all changed", 3, 125, "double_hgfedcba", 1, 65536],
  ["125 registers as UInt64, a tenth changed", 3, 125, "uint64_ghefcdab", 0.1, 65536],
];

for (const [name, fc, quantity, mode, share, range] of cases) {
  describe(name, () => {
    const s = setup(fc, quantity, mode, share, range);
    bench("one update", () => s.update(), {
      time: 1500,
      warmupTime: 300,
      setup: () => s.before(),
      teardown: () => s.after(),
    });
  });
}
