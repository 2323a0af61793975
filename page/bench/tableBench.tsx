// Runs in a real web view: times register table updates, one reading per
// frame. Each update starts in a frame's callback; render, commit and layout
// are timed at once, and the paint of that frame by a message posted then,
// which runs after the frame's rendering. The runner calls window.__runCase
// for each case and reads the web process's CPU time around it.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { initialTabRuntime } from "../monitor/engine";
import RegisterTable from "../monitor/RegisterTable";
import "../styles.css";
import type { DisplayMode, Tab, TabRuntime } from "../types";

interface CaseResult {
  name: string;
  updates: number;
  rowsDrawn?: number;
  meanMs: number;
  minMs: number;
  medianMs: number;
  renderMedianMs: number;
  p95Ms: number;
  maxMs: number;
}

/** Resolves after the rendering (style, layout, paint) of the frame it was called in. */
const afterThisFrame = () =>
  new Promise<number>((r) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => r(performance.now());
    channel.port2.postMessage(0);
  });

const inNextFrame = <T,>(work: () => T) => new Promise<T>((r) => requestAnimationFrame(() => r(work())));

function tabFor(fc: number, quantity: number, mode: DisplayMode): Tab {
  return {
    id: `bench-${fc}-${mode}`,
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

const runtimeFor = (values: number[], tick: number): TabRuntime => ({
  ...initialTabRuntime,
  rows: values.map((value, address) => ({ address, value })),
  lastUpdate: 1_700_000_000_000 + tick * 100,
});

const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r(null)));

async function runCase(name: string, fc: number, quantity: number, mode: DisplayMode, share: number, range: number, updates: number): Promise<CaseResult> {
  const host = document.getElementById("root")!;
  const root = createRoot(host);
  const tab = tabFor(fc, quantity, mode);
  const updateTab = () => {};
  let values = Array.from({ length: quantity }, (_, i) => i % range);
  const draw = (tick: number) =>
    flushSync(() => root.render(<RegisterTable tab={tab} runtime={runtimeFor(values, tick)} polling updateTab={updateTab} />));
  draw(0);
  await nextFrame();
  const step = Math.max(1, Math.round(1 / share));
  const times: number[] = [];
  const renderTimes: number[] = [];
  for (let tick = 1; tick <= updates; tick++) {
    values = values.map((v, i) => ((i + tick) % step === 0 ? (v + 1 + tick) % range : v));
    const { t, painted } = await inNextFrame(() => {
      const t = performance.now();
      if (quantity > 0) draw(tick);
      renderTimes.push(performance.now() - t);
      void document.body.offsetHeight; // style and layout of the new rows
      return { t, painted: afterThisFrame() };
    });
    times.push((await painted) - t);
  }
  const rowsDrawn = host.querySelectorAll("tbody tr[data-row]").length;
  root.unmount();
  return summary(name, times, renderTimes, rowsDrawn);
}

function summary(name: string, times: number[], renderTimes: number[], rowsDrawn: number): CaseResult {
  const updates = times.length;
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return {
    name,
    updates,
    rowsDrawn,
    meanMs: mean,
    minMs: times[0],
    medianMs: times[Math.floor(times.length / 2)],
    renderMedianMs: renderTimes.sort((a, b) => a - b)[Math.floor(renderTimes.length / 2)],
    p95Ms: times[Math.floor(times.length * 0.95)],
    maxMs: times[times.length - 1],
  };
}

// The peer: what the web view itself costs for the same work, a plain table
// (no framework; inline styles under the page's global reset) of as many rows as the
// register table draws, eight cells a row, three of them (value, hex,
// binary) changing on every update, as in the Unsigned case.
async function runPeer(rows: number, updates: number): Promise<CaseResult> {
  const host = document.getElementById("root")!;
  const box = document.createElement("div");
  box.style.cssText = "flex: 1; min-height: 0; overflow: auto; font: 12px monospace";
  const table = document.createElement("table");
  table.style.cssText = "width: 100%; table-layout: fixed; border-collapse: collapse";
  const body = document.createElement("tbody");
  const changing: Text[][] = [];
  for (let r = 0; r < rows; r++) {
    const tr = document.createElement("tr");
    const texts: Text[] = [];
    for (let c = 0; c < 8; c++) {
      const td = document.createElement("td");
      td.style.cssText = "padding: 5px 10px; white-space: nowrap; overflow: hidden";
      const text = document.createTextNode(c === 2 ? `Register ${r}` : String(r));
      td.append(text);
      tr.append(td);
      if (c === 4 || c === 6 || c === 7) texts.push(text);
    }
    changing.push(texts);
    body.append(tr);
  }
  table.append(body);
  box.append(table);
  host.append(box);
  await nextFrame();
  const times: number[] = [];
  const renderTimes: number[] = [];
  for (let tick = 1; tick <= updates; tick++) {
    const { t, painted } = await inNextFrame(() => {
      const t = performance.now();
      changing.forEach(([value, hex, bin], r) => {
        const v = (r * 7919 + tick * 104729) & 0xffff;
        value.data = String(v);
        hex.data = `0x${v.toString(16).toUpperCase().padStart(4, "0")}`;
        bin.data = v.toString(2).padStart(16, "0").replace(/(.{4})(?!$)/g, "$1 ");
      });
      void document.body.offsetHeight;
      renderTimes.push(performance.now() - t);
      return { t, painted: afterThisFrame() };
    });
    times.push((await painted) - t);
  }
  box.remove();
  return summary(`peer: plain table, ${rows} rows, 3 cells changed`, times, renderTimes, rows);
}

const cases: [string, number, number, DisplayMode, number, number][] = [
    ["frames without an update (baseline)", 3, 0, "unsigned", 0, 65536],
    ["2,000 coils, all changed", 1, 2000, "unsigned", 1, 2],
    ["2,000 coils, a tenth changed", 1, 2000, "unsigned", 0.1, 2],
    ["125 registers as Int64, all changed", 3, 125, "int64_abcdefgh", 1, 65536],
    ["125 registers as Double, all changed", 3, 125, "double_hgfedcba", 1, 65536],
    ["125 registers as Unsigned, all changed", 3, 125, "unsigned", 1, 65536],
    ["125 registers as Unsigned, none changed", 3, 125, "unsigned", 0, 65536],
  ];

async function calibrate(): Promise<CaseResult> {
  // Calibration: one fixed piece of pure script work, to compare runs made
  // while the machine is busy with runs made while it is idle.
  const cal: number[] = [];
  for (let r = 0; r < 20; r++) {
    const t = performance.now();
    const a = Array.from({ length: 20000 }, (_, i) => ((i * 7919) % 10007) / 3);
    a.sort((x, y) => x - y);
    cal.push(performance.now() - t);
    await nextFrame();
  }
  cal.sort((a, b) => a - b);
  return { name: "calibration: sort 20,000 doubles", updates: 20, meanMs: cal.reduce((a, b) => a + b) / 20, minMs: cal[0], medianMs: cal[10], renderMedianMs: cal[10], p95Ms: cal[19], maxMs: cal[19] };
}

const tried = new URLSearchParams(location.search).get("css");
if (tried) document.head.append(Object.assign(document.createElement("style"), { textContent: tried }));

const updatesPerCase = 100;
Object.assign(window, {
  __caseCount: cases.length,
  __calibrate: calibrate,
  __runCase: (i: number) => runCase(...cases[i], updatesPerCase),
  __runPeer: (rows: number) => runPeer(rows, updatesPerCase),
});
