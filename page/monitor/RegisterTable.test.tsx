import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import type { DisplayMode, Tab, TabRuntime } from "../types";
import { initialTabRuntime } from "./engine";
import RegisterTable, { addressLabel, withEntry } from "./RegisterTable";
import { overscanRows } from "./rowWindow";

function makeTab(id: string, fc: number, start: number, extra: Partial<Tab> = {}): Tab {
  return {
    id,
    name: id,
    connection: {
      mode: "tcp",
      serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "none", timeout_ms: 1000 },
      tcp: { host: "127.0.0.1", port: 502, timeout_ms: 1000 },
    },
    modbus: { slave_id: 1, function_code: fc, start_address: start, quantity: 10, poll_interval_ms: 1000 },
    displayMode: "unsigned",
    aliases: {},
    formulas: {},
    formatOverrides: {},
    ...extra,
  };
}

function runtimeWith(start: number, values: number[], extra: Partial<TabRuntime> = {}): TabRuntime {
  const rows = values.map((value, i) => ({ address: start + i, value }));
  return {
    ...initialTabRuntime,
    rows,
    history: Object.fromEntries(rows.map((r) => [r.address, [r.value]])),
    historyTimestamps: values.length ? [1_700_000_000_000] : [],
    lastUpdate: values.length ? 1_700_000_000_000 : null,
    ...extra,
  };
}

// Holds the tabs the way the App does, so edits through updateTab show up.
function Harness(props: { tabs: Tab[]; runtimes: Record<string, TabRuntime>; polling?: boolean; active?: string; onTabs?: (t: Tab[]) => void }) {
  const [tabs, setTabs] = useState(props.tabs);
  const active = tabs.find((t) => t.id === (props.active ?? tabs[0].id))!;
  const updateTab = (id: string, change: (tab: Tab) => Tab) =>
    setTabs((prev) => {
      const next = prev.map((t) => (t.id === id ? change(t) : t));
      props.onTabs?.(next);
      return next;
    });
  return <RegisterTable tab={active} runtime={props.runtimes[active.id] ?? initialTabRuntime} polling={!!props.polling} updateTab={updateTab} />;
}

function renderTable(tab: Tab, runtime: TabRuntime, polling = false) {
  const seen: { tabs: Tab[] } = { tabs: [tab] };
  const r = render(<Harness tabs={[tab]} runtimes={{ [tab.id]: runtime }} polling={polling} onTabs={(t) => (seen.tabs = t)} />);
  return { ...r, seen };
}

const bodyRows = () => Array.from(document.querySelectorAll(".reg-table tbody tr"));
const cellTexts = (cls: string) => Array.from(document.querySelectorAll(`.reg-table tbody .${cls}`)).map((c) => c.textContent);
const footer = () => document.querySelector(".reg-table__footer")!.textContent;

describe("RegisterTable", () => {
  it.each([
    [true, "Waiting for data..."],
    [false, "No data — press Read Once or Start Poll"],
  ])("shows the empty state (polling %s)", (polling, text) => {
    renderTable(makeTab("a", 3, 7), initialTabRuntime, polling);
    const cell = document.querySelector(".empty-row")!;
    expect(cell.textContent).toBe(text);
    expect(cell.getAttribute("colspan")).toBe("8");
    expect(footer()).toBe("0 registers");
    expect(document.querySelector(".reg-addr-info")!.textContent).toBe("Addr: 7 — 7");
    expect(document.querySelector(".reg-fc-badge")!.textContent).toBe("FC03");
    expect(!!document.querySelector(".polling-indicator")).toBe(polling);
    expect(document.querySelector(".reg-timestamp")).toBeNull();
  });

  // The toolbar names the first and the last address read: the rows, not the groups.
  it.each<[string, number, number, number, DisplayMode, string]>([
    ["ten registers", 3, 0, 10, "unsigned", "Addr: 0 — 9"],
    ["one register", 3, 65535, 1, "unsigned", "Addr: 65535 — 65535"],
    ["floats with a trailing register", 4, 100, 5, "float_abcd", "Addr: 100 — 104"],
    ["coils", 1, 20, 3, "unsigned", "Addr: 20 — 22"],
  ])("names the address range of %s", (_name, fc, start, count, displayMode, text) => {
    renderTable(makeTab("a", fc, start, { displayMode }), runtimeWith(start, Array.from({ length: count }, (_, i) => i)));
    expect(document.querySelector(".reg-addr-info")!.textContent).toBe(text);
  });

  it("shows coils by themselves with raw statistics and no format columns", () => {
    renderTable(makeTab("a", 1, 0), runtimeWith(0, [1, 0, 1]));
    expect(cellTexts("col-value")).toEqual(["1", "0", "1"]);
    const headers = Array.from(document.querySelectorAll(".reg-table thead th")).map((h) => h.textContent);
    expect(headers).toEqual(["#", "Address", "Alias", "Value", "Formula"]);
    expect(document.querySelector(".display-mode-select")).toBeNull();
    expect(footer()).toBe("3 registersMin: 0Max: 1Sum: 2");
    expect(cellTexts("col-alias")).toEqual(["000000", "000001", "000002"]);
    expect(document.querySelector(".reg-timestamp")!.textContent).toMatch(/^Last update: .+/);
    expect(bodyRows().map((r) => r.className)).toEqual(["row-even", "row-odd", "row-even"]);
  });

  it("groups registers by the global mode and counts the trailing ones", () => {
    const f = [0x3f80, 0x0000, 0x4049, 0x0fdb, 0x1234];
    renderTable(makeTab("a", 3, 0, { displayMode: "float_abcd" }), runtimeWith(0, f));
    expect(cellTexts("col-addr")).toEqual(["0-1", "2-3"]);
    expect(cellTexts("col-value")).toEqual(["1", "3.141593"]);
    expect(cellTexts("col-hex")).toEqual(["0x3F800000", "0x40490FDB"]);
    const dropped = document.querySelector(".reg-table__dropped")!;
    expect(dropped.textContent).toBe("1 trailing register not shown");
    expect(dropped.getAttribute("title")).toBe("Not enough consecutive registers left to fill this format's group size");
    expect(footer()).toBe("5 registersMin: 1Max: 3.141593Sum: 4.141593" + "1 trailing register not shown");
  });

  it("writes the statistics in the global mode, and keeps 64-bit values exact only in the Value column", () => {
    const { unmount } = renderTable(makeTab("a", 3, 0, { displayMode: "hex" }), runtimeWith(0, [60000, 10000]));
    expect(footer()).toContain("Sum: 0x1170");
    unmount();
    renderTable(makeTab("b", 3, 0, { displayMode: "int64_abcdefgh" }), runtimeWith(0, [0x7fff, 0xffff, 0xffff, 0xffff]));
    expect(cellTexts("col-value")).toEqual(["9223372036854775807"]);
    expect(footer()).toContain("Max: 9223372036854776000");
    expect(cellTexts("col-bin")).toEqual(["01111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111"]);
  });

  it("makes Min, Max and Sum NaN when one float among the values is NaN", () => {
    // 1, NaN, 2: a NaN in the middle, after and before a number
    renderTable(makeTab("a", 3, 0, { displayMode: "float_abcd" }), runtimeWith(0, [0x3f80, 0, 0x7fc0, 0, 0x4000, 0]));
    expect(cellTexts("col-value")).toEqual(["1", "NaN", "2"]);
    expect(footer()).toBe("6 registersMin: NaNMax: NaNSum: NaN");
  });

  it("evaluates formulas on the decoded value of the group", () => {
    renderTable(
      makeTab("a", 3, 0, {
        displayMode: "float_abcd",
        formatOverrides: { 2: "signed" },
        formulas: { 0: "x*10", 2: "x/4", 3: "x/0" },
      }),
      runtimeWith(0, [0x4049, 0x0fdb, 0xfffe, 0x3f80, 0x0000]),
    );
    const labels = Array.from(document.querySelectorAll(".formula-label"));
    expect(labels.map((l) => l.textContent)).toEqual(["31.4159", "-0.5", "Invalid"]);
    expect(labels.map((l) => l.className)).toEqual([
      "formula-label formula-label--set",
      "formula-label formula-label--set",
      "formula-label formula-label--invalid",
    ]);
    expect(labels[2].getAttribute("title")).toBe("Invalid formula: x/0");
    expect(labels[0].getAttribute("title")).toBe("x*10");
  });

  it("hides an override stored inside another group", () => {
    renderTable(makeTab("a", 3, 0, { displayMode: "float_abcd", formatOverrides: { 1: "signed" } }), runtimeWith(0, [0x3f80, 0, 0x3f80, 0]));
    expect(cellTexts("col-addr")).toEqual(["0-1", "2-3"]);
    const triggers = document.querySelectorAll(".row-format-select");
    expect(Array.from(triggers).map((t) => t.textContent)).toEqual(["— Global (Float AB CD) —▾", "— Global (Float AB CD) —▾"]);
  });

  it("edits aliases: trimmed, removed when blank, kept on Escape, committed on leaving", async () => {
    const user = userEvent.setup({ delay: null });
    const { seen } = renderTable(makeTab("a", 3, 0, { aliases: { 1: "pump" } }), runtimeWith(0, [1, 2]));
    const alias = (i: number) => document.querySelectorAll(".col-alias")[i + 1] as HTMLElement;

    await user.click(within(alias(0)).getByText("400000"));
    const input = alias(0).querySelector("input")!;
    expect(document.activeElement).toBe(input);
    expect(input.placeholder).toBe("400000");
    await user.type(input, "  tank level \t{Enter}");
    expect(seen.tabs[0].aliases).toEqual({ 0: "tank level", 1: "pump" });
    expect(alias(0).querySelector(".alias-label--set")!.textContent).toBe("tank level");

    await user.click(within(alias(1)).getByText("pump"));
    await user.clear(alias(1).querySelector("input")!);
    await user.type(alias(1).querySelector("input")!, "other{Escape}");
    expect(seen.tabs[0].aliases[1]).toBe("pump");

    await user.click(within(alias(1)).getByText("pump"));
    await user.clear(alias(1).querySelector("input")!);
    await user.type(alias(1).querySelector("input")!, "   ");
    await user.click(document.querySelector(".reg-fc-badge")!);
    expect(seen.tabs[0].aliases).toEqual({ 0: "tank level" });
    expect(alias(1).querySelector(".alias-label--placeholder")!.textContent).toBe("400001");
  });

  it("edits formulas and shows the result of each new reading", async () => {
    const user = userEvent.setup({ delay: null });
    const tab = makeTab("a", 4, 0);
    const { seen, rerender } = renderTable(tab, runtimeWith(0, [123]));
    const label = () => document.querySelector(".formula-label")!;
    expect(label().textContent).toBe("Click to set formula");
    expect(label().getAttribute("title")).toBe("Click to set a formula, e.g. x/10 or (x-32)*5/9");
    await user.click(label());
    expect((document.querySelector(".formula-input") as HTMLInputElement).placeholder).toBe("e.g. x/10");
    await user.type(document.querySelector(".formula-input")!, "x/10{Enter}");
    expect(seen.tabs[0].formulas).toEqual({ 0: "x/10" });
    expect(label().textContent).toBe("12.3");
    rerender(<Harness tabs={seen.tabs} runtimes={{ a: runtimeWith(0, [5]) }} />);
    // a new reading: the same formula, evaluated afresh
    expect(label().textContent).toBe("0.5");
  });

  it("stores and removes per-register formats and changes the global mode", async () => {
    const user = userEvent.setup({ delay: null });
    const { seen } = renderTable(makeTab("a", 3, 0, { formatOverrides: { 1: "hex" } }), runtimeWith(0, [0xffff, 0x0010]));
    const trigger = (i: number) => document.querySelectorAll(".row-format-select")[i] as HTMLElement;
    expect(trigger(1).getAttribute("title")).toBe("Override display format for this register");

    await user.click(trigger(0));
    await user.click(screen.getByRole("option", { name: "Unsigned" }));
    expect(seen.tabs[0].formatOverrides).toEqual({ 0: "unsigned", 1: "hex" });

    await user.click(trigger(1));
    await user.click(screen.getByRole("option", { name: "— Global (Unsigned) —" }));
    expect(seen.tabs[0].formatOverrides).toEqual({ 0: "unsigned" });

    const global = document.querySelector(".display-mode-select") as HTMLElement;
    expect(global.getAttribute("title")).toBe("Display format");
    await user.click(global);
    await user.click(screen.getByRole("option", { name: "Signed" }));
    expect(seen.tabs[0].displayMode).toBe<DisplayMode>("signed");
    // the override of address 0 stays Unsigned; address 1 follows the new global mode
    expect(cellTexts("col-value")).toEqual(["65535", "16"]);
    expect(trigger(1).textContent).toBe("— Global (Signed) —▾");
  });

  it("keeps the chart view when another tab becomes active", async () => {
    const user = userEvent.setup({ delay: null });
    const tabs = [makeTab("a", 3, 0), makeTab("b", 1, 100)];
    const runtimes = { a: runtimeWith(0, [1, 2]), b: runtimeWith(100, [1]) };
    const { rerender } = render(<Harness tabs={tabs} runtimes={runtimes} active="a" />);
    await user.click(screen.getByRole("button", { name: "CHART" }));
    expect(document.querySelectorAll(".chart-card")).toHaveLength(2);
    expect(document.querySelector(".display-mode-select")).toBeNull();
    expect(document.querySelector(".reg-table__footer")).toBeNull();
    rerender(<Harness tabs={tabs} runtimes={runtimes} active="b" />);
    expect(screen.getByRole("button", { name: "CHART" }).className).toBe("mode-tab mode-tab--active");
    expect(Array.from(document.querySelectorAll(".chart-card__label")).map((l) => l.textContent)).toEqual(["000100"]);
  });
});

describe("long tables", () => {
  // jsdom lays nothing out: give the scroll area, header and rows sizes.
  function withLayout(run: () => void) {
    const proto = HTMLElement.prototype;
    const saved = ["clientHeight", "offsetHeight"].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    Object.defineProperty(proto, "clientHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains("reg-table-scroll") ? 500 : 0;
      },
    });
    Object.defineProperty(proto, "offsetHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.tagName === "THEAD" ? 30 : this.tagName === "TR" ? 25 : 0;
      },
    });
    try {
      run();
    } finally {
      for (const [k, d] of saved) if (d) Object.defineProperty(proto, k, d);
    }
  }

  it("draws only the rows near the visible part, and follows scrolling", () => {
    withLayout(() => {
      const values = Array.from({ length: 2000 }, (_, i) => (i % 3 === 0 ? 1 : 0));
      renderTable(makeTab("a", 1, 0), runtimeWith(0, values));
      const scroll = document.querySelector(".reg-table-scroll") as HTMLElement;
      const drawn = () => Array.from(document.querySelectorAll(".reg-table tbody tr[data-row]"));
      const spacers = () => Array.from(document.querySelectorAll(".reg-table__spacer")).map((r) => (r as HTMLElement).style.height);
      expect(drawn()).toHaveLength(20 + overscanRows);
      expect(spacers()).toEqual([`${(2000 - 20 - overscanRows) * 25}px`]);
      expect(footer()).toBe("2000 registersMin: 0Max: 1Sum: 667");

      Object.defineProperty(scroll, "scrollTop", { configurable: true, value: 30 + 1000 * 25 });
      fireEvent.scroll(scroll);
      const idx = drawn().map((r) => Number(r.querySelector(".col-idx")!.textContent));
      expect(idx[0]).toBe(1001 - overscanRows);
      expect(idx[idx.length - 1]).toBe(1020 + overscanRows);
      expect(drawn()[0].className).toBe(overscanRows % 2 === 0 ? "row-even" : "row-odd"); // an odd position is row-even
      expect(drawn()[0].querySelector(".col-addr")!.textContent).toBe(String(1000 - overscanRows));
      expect(spacers()).toEqual([`${(1000 - overscanRows) * 25}px`, `${(2000 - 1020 - overscanRows) * 25}px`]);

      Object.defineProperty(scroll, "scrollTop", { configurable: true, value: 60000 });
      fireEvent.scroll(scroll);
      const last = drawn();
      expect(last[last.length - 1].querySelector(".col-addr")!.textContent).toBe("1999");
      expect(spacers()).toHaveLength(1);
    });
  }, 30_000); // the first drawing of 2,000 rows is slow in jsdom

  it.each([
    ["alias", ".alias-label", "aliases"],
    ["formula", ".formula-label", "formulas"],
  ] as const)("commits a typed %s when scrolling takes its row out of the drawing", async (_what, label, map) => {
    let seen: { tabs: Tab[] } = { tabs: [] };
    withLayout(() => {
      const values = Array.from({ length: 2000 }, () => 0);
      seen = renderTable(makeTab("a", 1, 0), runtimeWith(0, values)).seen;
      fireEvent.click(document.querySelector(`.reg-table tbody tr[data-row] ${label}`)!);
      fireEvent.change(document.querySelector(".reg-table tbody input")!, { target: { value: "typed-not-committed" } });
      const scroll = document.querySelector(".reg-table-scroll") as HTMLElement;
      Object.defineProperty(scroll, "scrollTop", { configurable: true, value: 60000 });
      fireEvent.scroll(scroll);
      expect(document.querySelector(".reg-table tbody input")).toBeNull();
    });
    await act(async () => {});
    expect(seen.tabs[0][map]).toEqual({ 0: "typed-not-committed" });
  }, 30_000);

  it.each([
    ["Enter", (input: Element) => fireEvent.keyDown(input, { key: "Enter" })],
    ["Escape", (input: Element) => fireEvent.keyDown(input, { key: "Escape" })],
    [
      "scrolling its row out of the drawing",
      () => {
        const scroll = document.querySelector(".reg-table-scroll") as HTMLElement;
        Object.defineProperty(scroll, "scrollTop", { configurable: true, value: 60000 });
        fireEvent.scroll(scroll);
      },
    ],
  ] as const)("an editor closed by %s leaves the focus on the scroll area, where the keys scroll", async (_how, close) => {
    withLayout(() => {
      renderTable(makeTab("a", 1, 0), runtimeWith(0, Array.from({ length: 2000 }, () => 0)));
      const scroll = document.querySelector(".reg-table-scroll") as HTMLElement;
      expect(scroll.tabIndex).toBe(-1);
      fireEvent.click(document.querySelector(".reg-table tbody tr[data-row] .alias-label")!);
      const input = document.querySelector(".reg-table tbody input")!;
      expect(document.activeElement).toBe(input);
      close(input);
      expect(document.querySelector(".reg-table tbody input")).toBeNull();
    });
    await act(async () => {});
    expect(document.activeElement).toBe(document.querySelector(".reg-table-scroll"));
  }, 30_000);

  it("an editor closed by a press elsewhere leaves the focus where it went", async () => {
    renderTable(makeTab("a", 3, 0), runtimeWith(0, [1, 2]));
    const user = userEvent.setup({ delay: null });
    await user.click(document.querySelector(".reg-table tbody .alias-label")!);
    await user.click(document.querySelector(".display-mode-select")!);
    await act(async () => {});
    expect(document.querySelector(".reg-table tbody input")).toBeNull();
    expect(document.activeElement).toBe(document.querySelector(".display-mode-select"));
  });

  it.each([
    // name, function code, display mode, values, register groups, drawn rows
    ["coils that all fit", 1, "unsigned", 18, 18, 18],
    ["125 holding registers, more than fit", 3, "unsigned", 125, 125, 20 + overscanRows],
    ["125 registers as Int32, one row a whole pair", 3, "long_abcd", 125, 62, 20 + overscanRows],
  ] as const)("a table of %s draws what is visible and the overscan", (_name, fc, mode, quantity, groups, rows) => {
    withLayout(() => {
      renderTable(makeTab("a", fc, 0, { displayMode: mode }), runtimeWith(0, Array.from({ length: quantity }, (_, i) => i % 2)));
      expect(document.querySelectorAll(".reg-table tbody tr[data-row]")).toHaveLength(rows);
      const spacers = Array.from(document.querySelectorAll(".reg-table__spacer")).map((r) => (r as HTMLElement).style.height);
      expect(spacers).toEqual(groups > rows ? [`${(groups - rows) * 25}px`] : []);
    });
  }, 30_000);
});

describe("helpers", () => {
  it.each([
    [3, 1, "400001"],
    [1, 0, "000000"],
    [4, 65535, "365535"],
    [2, 42, "100042"],
  ])("addressLabel(%s, %s) is %s", (fc, address, text) => {
    expect(addressLabel(fc, address)).toBe(text);
  });

  it("withEntry never changes the map it is given", () => {
    const m: Record<number, string> = { 1: "a" };
    expect(withEntry<string>(m, 2, undefined)).toBe(m);
    const removed = withEntry<string>(m, 1, undefined);
    expect(removed).toEqual({});
    const set = withEntry(m, 3, "c");
    expect(set).toEqual({ 1: "a", 3: "c" });
    expect(m).toEqual({ 1: "a" });
  });
});
