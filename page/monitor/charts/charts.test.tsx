import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Profiler, useLayoutEffect, useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import type { RegisterRow } from "../../types";
import { localTimeText } from "../localTime";
import { gridLayout, overscanLines } from "./cardWindow";
import { ChartView, type ChartViewProps } from "./ChartView";
import { CombinedChart, type CombinedChartProps } from "./CombinedChart";
import { Sparkline } from "./Sparkline";

const t0 = 1_700_000_000_000;
const times = (n: number) => Array.from({ length: n }, (_, i) => t0 + i * 1000);
const label = (a: number) => "4" + String(a).padStart(5, "0");

// rows from per-address sample lists: the current value is the last sample
function fixture(samples: number[][], extra: Partial<ChartViewProps> = {}): ChartViewProps {
  const rows: RegisterRow[] = samples.map((s, i) => ({ address: i, value: s[s.length - 1] ?? 0 }));
  const n = Math.max(0, ...samples.map((s) => s.length));
  return {
    rows,
    history: Object.fromEntries(samples.map((s, i) => [i, s])),
    historyTimestamps: times(n),
    aliases: {},
    formulas: {},
    functionCode: 3,
    addressLabel: label,
    ...extra,
  };
}

const cards = () => Array.from(document.querySelectorAll(".chart-card"));
const text = (root: Element, sel: string) => root.querySelector(sel)?.textContent ?? null;
// y coordinates of a polyline's points
const ys = (el: Element) => el.getAttribute("points")!.split(" ").map((p) => Number(p.split(",")[1]));
const xs = (el: Element) => el.getAttribute("points")!.split(" ").map((p) => Number(p.split(",")[0]));

describe("ChartView grid", () => {
  it("shows the empty block and nothing else without rows", () => {
    render(<ChartView {...fixture([])} />);
    expect(document.querySelector(".chart-empty")!.textContent).toBe("No data — press Read Once or Start Poll");
    expect(document.querySelector(".chart-mode-toggle")).toBeNull();
  });

  it("labels cards by alias or address label, and a card without samples has no Min/Max", () => {
    const props = fixture([[5, 9], []], { aliases: { 0: "boiler" } });
    props.rows = [props.rows[0], { address: 1, value: 3 }];
    render(<ChartView {...props} />);
    const [a, b] = cards();
    expect(text(a, ".chart-card__label")).toBe("boiler");
    expect(a.querySelector(".chart-card__label")!.getAttribute("title")).toBe("boiler");
    expect(text(a, ".chart-card__footer")).toBe("Addr 0Min 5 · Max 9");
    expect(text(b, ".chart-card__label")).toBe("400001");
    expect(text(b, ".spark-empty")).toBe("No data yet");
    expect(text(b, ".chart-card__footer")).toBe("Addr 1");
    expect(text(b, ".chart-card__value")).toBe("3");
  });

  it.each([
    // 50e303 rounds past the largest double: Infinity
    ["x*10^303", [1, 50], "Min 1e+303 · Max Infinity"],
    ["x*(0-10)^303", [50, 1], "Min -Infinity · Max -1e+303"],
    ["x*10^303", [50, 50], "Min Infinity · Max Infinity"],
  ])("a card's Min and Max of %s over %j keep the infinite samples", (formula, samples, minMax) => {
    render(<ChartView {...fixture([samples], { formulas: { 0: formula } })} />);
    expect(text(cards()[0], ".chart-card__minmax")).toBe(minMax);
  });

  it("scales a card by its formula when valid for the current value, else not at all", () => {
    render(<ChartView {...fixture([[100, 200], [4, 0]], { formulas: { 0: "x/10", 1: "1/x" } })} />);
    const [scaled, raw] = cards();
    expect(scaled.querySelector(".chart-card__value")!.className).toBe("chart-card__value chart-card__value--scaled");
    expect(text(scaled, ".chart-card__value")).toBe("20");
    expect(text(scaled, ".chart-card__raw")).toBe("raw 200");
    expect(scaled.querySelector(".chart-card__raw")!.getAttribute("title")).toBe("Raw register value");
    expect(text(scaled, ".chart-card__footer")).toBe("Addr 0Min 10 · Max 20");
    // 1/x with x = 0 is invalid now: the whole history stays raw, 1/4 is not used
    expect(text(raw, ".chart-card__value")).toBe("0");
    expect(raw.querySelector(".chart-card__raw")).toBeNull();
    expect(text(raw, ".chart-card__footer")).toBe("Addr 1Min 0 · Max 4");
  });

  it("expands one card at a time, with axes and a taller drawing", async () => {
    const user = userEvent.setup({ delay: null });
    render(<ChartView {...fixture([[1, 2, 3], [4, 5, 6]])} />);
    const buttons = () => Array.from(document.querySelectorAll(".chart-card__expand-btn"));
    expect(buttons().map((b) => b.getAttribute("title"))).toEqual(["Expand for detail", "Expand for detail"]);
    await user.click(buttons()[0]);
    expect(cards().map((c) => c.className)).toEqual(["chart-card chart-card--expanded", "chart-card"]);
    expect(cards()[0].querySelector(".spark-svg")!.getAttribute("height")).toBe("240");
    expect(cards()[0].querySelectorAll(".chart-axis-grid").length).toBeGreaterThan(1);
    expect(cards()[1].querySelectorAll(".chart-axis-grid")).toHaveLength(0);
    await user.click(buttons()[1]);
    expect(cards().map((c) => c.className)).toEqual(["chart-card", "chart-card chart-card--expanded"]);
    expect(buttons()[1].getAttribute("title")).toBe("Collapse");
    await user.click(buttons()[1]);
    expect(cards().map((c) => c.className)).toEqual(["chart-card", "chart-card"]);
  });

  it("drops the expanded card when its address leaves the rows", async () => {
    const user = userEvent.setup({ delay: null });
    const props = fixture([[1], [2]]);
    const { rerender } = render(<ChartView {...props} />);
    await user.click(document.querySelectorAll(".chart-card__expand-btn")[1]);
    rerender(<ChartView {...props} rows={[props.rows[0]]} />);
    expect(document.querySelectorAll(".chart-card--expanded")).toHaveLength(0);
    rerender(<ChartView {...props} />);
    expect(document.querySelectorAll(".chart-card--expanded")).toHaveLength(0);
  });

  it("shows bit rows as 1 or 0 without Min/Max, and an expanded bit card has the ticks 0 and 1", async () => {
    const user = userEvent.setup({ delay: null });
    render(<ChartView {...fixture([[0, 1, 1], [1, 0, 0]], { functionCode: 1 })} />);
    expect(cards().map((c) => text(c, ".chart-card__value"))).toEqual(["1", "0"]);
    expect(cards().map((c) => text(c, ".chart-card__footer"))).toEqual(["Addr 0", "Addr 1"]);
    await user.click(document.querySelector(".chart-card__expand-btn")!);
    const labels = Array.from(cards()[0].querySelectorAll(".chart-axis-label:not(.chart-time-label)")).map((l) => l.textContent);
    expect(labels).toEqual(["0", "1"]);
  });
});

describe("Sparkline", () => {
  it("draws one sample as a dot in the middle of the plot", () => {
    render(<Sparkline values={[7]} timestamps={times(1)} />);
    const dot = document.querySelector(".spark-dot")!;
    expect([dot.getAttribute("cx"), dot.getAttribute("cy"), dot.getAttribute("r")]).toEqual(["100", "28", "3.5"]);
    expect(document.querySelector(".spark-line")).toBeNull();
  });

  it("runs a flat series at mid-height with a single tick labelled by the rounded value", () => {
    render(<Sparkline values={[12.5, 12.5, 12.5]} timestamps={times(3)} height={240} showAxes />);
    const line = document.querySelector(".spark-line")!;
    // plot height 240 - 8 - 20 = 212: mid-height is 8 + 106
    expect(ys(line)).toEqual([114, 114, 114]);
    expect(xs(line)).toEqual([48, 48 + 72, 48 + 144]);
    const ticks = Array.from(document.querySelectorAll(".chart-axis-label:not(.chart-time-label)")).map((l) => l.textContent);
    expect(ticks).toEqual(["13"]);
    const timeLabels = Array.from(document.querySelectorAll(".chart-time-label"));
    expect(timeLabels.map((l) => l.getAttribute("text-anchor"))).toEqual(["start", "middle", "end"]);
    expect(timeLabels[2].textContent).toBe(localTimeText(t0 + 2000));
  });

  it("maps values onto the plot between the insets without axes", () => {
    render(<Sparkline values={[0, 10, 5]} timestamps={times(3)} />);
    // height 56, inset 12 % = 6.72: 0 at 56 - 6.72, 10 at 6.72
    const y = ys(document.querySelector(".spark-line")!);
    expect(y[0]).toBeCloseTo(49.28, 10);
    expect(y[1]).toBeCloseTo(6.72, 10);
    expect(y[2]).toBeCloseTo(28, 10);
  });

  it("shows the hovered sample with its raw value and time, and hides it on leaving", () => {
    render(<Sparkline values={[10, 20]} rawValues={[100, 200]} timestamps={times(2)} />);
    const svg = document.querySelector(".spark-svg")!;
    fireEvent.mouseMove(svg, { clientX: 180 });
    expect(document.querySelector(".spark-tooltip")!.textContent).toBe(`20 (raw 200) · ${localTimeText(t0 + 1000)}`);
    expect(document.querySelector(".spark-crosshair")!.getAttribute("x1")).toBe("200");
    fireEvent.mouseMove(svg, { clientX: 20 });
    expect(document.querySelector(".spark-tooltip")!.textContent).toBe(`10 (raw 100) · ${localTimeText(t0)}`);
    fireEvent.mouseLeave(svg);
    expect(document.querySelector(".spark-tooltip")).toBeNull();
    expect(document.querySelector(".spark-crosshair")).toBeNull();
  });

  it.each([
    ["equal values", [3, 4], [3, 4], "3"],
    // a formula such as x*(0-1) turns a raw 0 into -0, which reads "0" as well
    ["-0 over a raw 0", [-0, 4], [0, 4], "0"],
    ["a value that differs", [0.5, 4], [0, 4], "0.5 (raw 0)"],
  ])("the raw part with %s", (_name, values, raw, tooltip) => {
    render(<Sparkline values={values} rawValues={raw} timestamps={[]} />);
    fireEvent.mouseMove(document.querySelector(".spark-svg")!, { clientX: 0 });
    expect(document.querySelector(".spark-tooltip")!.textContent).toBe(tooltip);
  });
});

function combined(samples: number[][], extra: Partial<CombinedChartProps> = {}): CombinedChartProps {
  const f = fixture(samples);
  return {
    rows: f.rows,
    history: f.history,
    historyTimestamps: f.historyTimestamps,
    aliases: {},
    formulas: {},
    isBit: false,
    addressLabel: label,
    ...extra,
  };
}

const chips = () => Array.from(document.querySelectorAll(".legend-chip")) as HTMLButtonElement[];

describe("CombinedChart", () => {
  it("selects the first eight of nine rows and limits the selection to eight", async () => {
    const user = userEvent.setup({ delay: null });
    render(<CombinedChart {...combined(Array.from({ length: 9 }, (_, i) => [i, i + 1]))} />);
    const ninth = chips()[8];
    expect(chips().filter((c) => c.classList.contains("legend-chip--active"))).toHaveLength(8);
    expect(ninth.disabled).toBe(true);
    expect(ninth.title).toBe("Max 8 series at once — hide another first");
    expect(document.querySelectorAll(".combined-line")).toHaveLength(8);
    await user.click(chips()[0]);
    expect(chips()[8].disabled).toBe(false);
    expect(chips()[8].title).toBe("400008");
    await user.click(chips()[8]);
    const lines = Array.from(document.querySelectorAll(".combined-line")) as SVGElement[];
    expect(lines).toHaveLength(8);
    expect(lines[7].style.stroke).toBe("var(--series-1)");
    expect((chips()[8].querySelector(".legend-chip__dot") as HTMLElement).style.background).toBe("var(--series-1)");
  });

  it("says why nothing is drawn", async () => {
    const user = userEvent.setup({ delay: null });
    const props = combined([[], []]);
    render(<CombinedChart {...props} historyTimestamps={[]} />);
    expect(text(document.body, ".spark-empty")).toBe("No data yet");
    await user.click(chips()[0]);
    await user.click(chips()[1]);
    expect(text(document.body, ".spark-empty")).toBe("Select at least one series above");
  });

  it("places every series at mid-width after one read", () => {
    render(<CombinedChart {...combined([[3], [8]])} />);
    const dots = Array.from(document.querySelectorAll(".combined-dot"));
    // width 600, margins 52 and 12: mid-width of the plot is 52 + 268
    expect(dots.map((d) => d.getAttribute("cx"))).toEqual(["320", "320"]);
  });

  it("labels a single tick with two decimals when all values are equal", () => {
    render(<CombinedChart {...combined([[1.23456, 1.23456]])} />);
    const ticks = Array.from(document.querySelectorAll(".chart-axis-label:not(.chart-time-label)")).map((l) => l.textContent);
    expect(ticks).toEqual(["1.23"]);
    expect(ys(document.querySelector(".combined-line")!)).toEqual([134, 134]);
  });

  it("uses the ticks 0 and 1 for bit rows", () => {
    render(<CombinedChart {...combined([[0, 1, 0]], { isBit: true })} />);
    const ticks = Array.from(document.querySelectorAll(".chart-axis-label:not(.chart-time-label)")).map((l) => l.textContent);
    expect(ticks).toEqual(["0", "1"]);
    expect(text(document.body, ".legend-chip__value")).toBe("0");
  });

  it("scales samples wherever the formula is valid, even when it is invalid for the current value", () => {
    render(<CombinedChart {...combined([[4, 2, 0]], { formulas: { 0: "1/x" }, aliases: { 0: "flow" } })} />);
    expect(text(document.body, ".legend-chip__label")).toBe("flow");
    expect(text(document.body, ".legend-chip__value")).toBe("0");
    const svg = document.querySelector(".spark-svg")!;
    const at = (clientX: number) => {
      fireEvent.mouseMove(svg, { clientX });
      return Array.from(document.querySelectorAll(".combined-tooltip__value")).map((v) => v.textContent);
    };
    expect(at(52)).toEqual(["0.25"]);
    expect(at(320)).toEqual(["0.5"]);
    expect(at(588)).toEqual(["0"]);
    expect(text(document.body, ".combined-tooltip__time")).toBe(localTimeText(t0 + 2000));
    expect((document.querySelector(".combined-tooltip") as HTMLElement).style.left).toBe("460px");
    fireEvent.mouseLeave(svg);
    expect(document.querySelector(".combined-tooltip")).toBeNull();
  });

  it("resets the selection when the address list changes", async () => {
    const user = userEvent.setup({ delay: null });
    const props = combined([[1, 2], [3, 4]]);
    const { rerender } = render(<CombinedChart {...props} />);
    await user.click(chips()[0]);
    expect(chips()[0].classList.contains("legend-chip--active")).toBe(false);
    // same addresses, new values: the selection stays
    rerender(<CombinedChart {...props} rows={props.rows.map((r) => ({ ...r, value: r.value + 1 }))} />);
    expect(chips()[0].classList.contains("legend-chip--active")).toBe(false);
    rerender(<CombinedChart {...props} rows={[{ address: 5, value: 1 }, ...props.rows]} />);
    expect(chips().map((c) => c.classList.contains("legend-chip--active"))).toEqual([true, true, true]);
  });
});

describe("ChartView in a scroll area", () => {
  // jsdom lays nothing out: a 500 px high area whose grid, 40 px below its
  // top, is five columns wide (1,138 px), with cards 100 px high (300 expanded).
  const areaHeight = 500;
  const gridTop = 40;
  const wideGrid = 1138;
  let gridWidth = wideGrid;
  let cols = 5;
  // As the grid's auto-fill places its columns: as many of 210 px and the
  // gaps between them as its content width holds.
  function resizeGrid(width: number) {
    gridWidth = width;
    const content = width - 2 * gridLayout.padding;
    for (cols = 1; (cols + 1) * gridLayout.minColumn + cols * gridLayout.gap <= content; cols++);
  }
  const lineStep = 100 + gridLayout.gap;
  // A card's own height; the grid stretches every card of a line to the
  // tallest one's, and an expanded card has a line of its own.
  type CardHeight = (card: HTMLElement) => number;
  const fixedHeights: CardHeight = (card) => (card.classList.contains("chart-card--expanded") ? 300 : 100);
  function lineOf(card: HTMLElement): HTMLElement[] {
    let line: HTMLElement[] = [];
    for (const c of Array.from(card.parentElement!.children) as HTMLElement[]) {
      const alone = c.classList.contains("chart-card--expanded");
      if (alone || line.length === cols || line.some((l) => l.classList.contains("chart-card--expanded"))) {
        if (line.includes(card)) return line;
        line = [];
      }
      line.push(c);
    }
    return line;
  }
  function withLayout(run: () => void, cardHeight: CardHeight = fixedHeights) {
    const proto = HTMLElement.prototype;
    const keys = ["clientHeight", "clientWidth", "offsetHeight", "getBoundingClientRect"] as const;
    const saved = keys.map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    const area = () => document.querySelector(".test-area") as HTMLElement;
    Object.defineProperty(proto, "clientHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains("test-area") ? areaHeight : 0;
      },
    });
    Object.defineProperty(proto, "clientWidth", {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains("chart-grid") ? gridWidth : 0;
      },
    });
    Object.defineProperty(proto, "offsetHeight", {
      configurable: true,
      get(this: HTMLElement) {
        if (!this.classList.contains("chart-card")) return 0;
        // (equal heights need no search for the line's other cards)
        return cardHeight === fixedHeights ? fixedHeights(this) : Math.max(...lineOf(this).map(cardHeight));
      },
    });
    proto.getBoundingClientRect = function (this: HTMLElement) {
      // the grid's wrapper moves up as the area scrolls
      const top = this.classList.contains("test-area") || !area() ? 0 : gridTop - area().scrollTop;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    };
    try {
      run();
    } finally {
      resizeGrid(wideGrid);
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
      }
    }
  }

  // As in the register table, the scroll area is there before the chart view.
  function Scrolled(props: ChartViewProps) {
    const ref = useRef<HTMLDivElement>(null);
    const [ready, setReady] = useState(false);
    useLayoutEffect(() => setReady(true), []);
    return (
      <div className="test-area" ref={ref}>
        {ready && <ChartView {...props} scrollRef={ref} />}
      </div>
    );
  }

  const coils = fixture(Array.from({ length: 2000 }, (_, i) => [i % 2, (i + 1) % 2]), { functionCode: 1 });
  const drawn = () => cards().map((c) => Number(text(c, ".chart-card__addr")!.slice(5)));
  const scrollTo = (top: number) => {
    const area = document.querySelector(".test-area") as HTMLElement;
    Object.defineProperty(area, "scrollTop", { configurable: true, value: top });
    fireEvent.scroll(area);
  };

  // The scroll range of `count` cards: the grid, its padding and its lines less the last gap.
  const maxTopOf = (count: number) => gridTop + 2 * gridLayout.padding + Math.ceil(count / cols) * lineStep - gridLayout.gap - areaHeight;
  // The cards drawn at `top`, as the layout above places `count` of them:
  // every line reaching into the view, no more than the overscan around it,
  // consecutive from a line's start, with the lines above and below as blank space.
  function expectDrawnAt(top: number, count: number) {
    const lines = Math.ceil(count / cols);
    const span = document.querySelector(".chart-grid")!.parentElement as HTMLElement;
    const shown = drawn();
    // lines [a, b] reach into the view: from the first line's top edge 52 px down
    const from = top - gridTop - gridLayout.padding;
    const a = Math.max(0, Math.floor(from / lineStep));
    const b = Math.min(lines - 1, Math.floor((from + areaHeight) / lineStep));
    for (let line = a; line <= b; line++)
      for (let c = 0; c < cols && line * cols + c < count; c++) expect(shown, `at ${top}`).toContain(line * cols + c);
    expect(shown.length).toBeLessThanOrEqual((b - a + 1 + 2 * overscanLines + 1) * cols);
    expect(shown[0] % cols).toBe(0);
    expect(shown).toEqual(Array.from({ length: shown.length }, (_, k) => shown[0] + k));
    expect(span.style.paddingTop).toBe(`${(shown[0] / cols) * lineStep}px`);
    const after = lines - Math.ceil(shown.length / cols) - shown[0] / cols;
    expect(span.style.paddingBottom).toBe(`${after * lineStep}px`);
  }

  // Where a fault of the window shows: the view's top and its bottom edge on
  // a line's top and on its cards' bottom, and a pixel to either side, near
  // the start, in the middle and at the end of the grid; and both ends.
  function edgePositions(count: number): number[] {
    const maxTop = maxTopOf(count);
    const lines = Math.ceil(count / cols);
    const tops = new Set([0, maxTop]);
    for (const line of [0, 1, Math.floor(lines / 2), lines - 2, lines - 1])
      for (const edge of [0, lineStep - gridLayout.gap])
        for (const d of [-1, 0, 1])
          for (const view of [0, areaHeight]) {
            const top = gridTop + gridLayout.padding + line * lineStep + edge + d - view;
            if (top >= 0 && top <= maxTop) tops.add(top);
          }
    return [...tops].sort((a, b) => a - b);
  }

  it("draws every card in view, and only those near it, wherever a line's edge meets the view's", () => {
    withLayout(() => {
      render(<Scrolled {...coils} />);
      const positions = edgePositions(2000);
      expect(positions.length).toBeGreaterThan(30);
      for (const top of positions) {
        scrollTo(top);
        expectDrawnAt(top, 2000);
      }
    });
  });

  // Before the first reading there is no grid, only the empty block: the
  // view must follow the scroll area once the grid comes, on both roads.
  const emptyCoils = fixture([], { functionCode: 1 });
  const registers = fixture(Array.from({ length: 300 }, (_, i) => [i, i + 1]), { aliases: { 7: "flow" } });
  it.each([
    ["the first reading", emptyCoils, coils, 2000],
    ["a tab with data selected", fixture([]), registers, 300],
  ])("opened without rows, then given %s, draws every card in view as it scrolls", (_name, empty, full, count) => {
    withLayout(() => {
      const { rerender } = render(<Scrolled {...empty} />);
      expect(text(document.body, ".chart-empty")).toBe("No data — press Read Once or Start Poll");
      rerender(<Scrolled {...full} />);
      expectDrawnAt(0, count);
      const maxTop = maxTopOf(count);
      for (const top of [Math.round(maxTop / 2), maxTop, 1000]) {
        scrollTo(top);
        expectDrawnAt(top, count);
      }
    });
  });

  // A column fewer or more than the grid has puts the cards of every line
  // but the first in another line than the one drawn: at the widths where a
  // column just fits, and just does not.
  const fewCoils = fixture(Array.from({ length: 200 }, (_, i) => [i % 2, (i + 1) % 2]), { functionCode: 1 });
  it.each([429, 430, 649, 650, 1089, 1090])("in a grid %i px wide inside its padding, draws every card in view", (content) => {
    withLayout(() => {
      resizeGrid(content + 2 * gridLayout.padding);
      render(<Scrolled {...fewCoils} />);
      const maxTop = maxTopOf(200);
      for (const top of [0, Math.round(maxTop / 2), maxTop]) {
        scrollTo(top);
        expectDrawnAt(top, 200);
      }
    });
  });

  it("keeps an expanded card on a line of its own in the blank space above later cards", async () => {
    withLayout(() => {
      render(<Scrolled {...coils} />);
      scrollTo(gridTop + gridLayout.padding + 20 * lineStep);
      const card = cards().find((c) => text(c, ".chart-card__addr") === "Addr 102")!;
      fireEvent.click(card.querySelector(".chart-card__expand-btn")!);
      expect(document.querySelectorAll(".chart-card--expanded")).toHaveLength(1);
      // lines 0 to 19, then 100 and 101 short, the expanded 102 alone, then from 103 on
      scrollTo(gridTop + gridLayout.padding + 21 * lineStep + 300 + gridLayout.gap + 10 * lineStep);
      const shown = drawn();
      expect((shown[0] - 103) % cols).toBe(0);
      const span = document.querySelector(".chart-grid")!.parentElement as HTMLElement;
      const linesAbove = (shown[0] - 103) / cols;
      expect(span.style.paddingTop).toBe(`${21 * lineStep + 300 + gridLayout.gap + linesAbove * lineStep}px`);
    });
  });

  it("draws every card without a scroll area that has a size", () => {
    render(<Scrolled {...fixture(Array.from({ length: 300 }, () => [1]))} />);
    expect(cards()).toHaveLength(300);
  });

  // As in the program's view: a card showing its raw value has one more text
  // line, and a long shown value wraps onto another one.
  const textHeights: CardHeight = (card) => {
    if (!card.querySelector(".chart-card__raw")) return 130;
    return text(card, ".chart-card__value")!.length > 6 ? 152 : 141;
  };
  const byAddress = (a: number) => cards().find((c) => text(c, ".chart-card__addr") === `Addr ${a}`) as HTMLElement;
  // Every drawing of the view, as React counts its commits.
  function counted() {
    const count = { commits: 0 };
    const ui = (props: ChartViewProps) => (
      <Profiler id="charts" onRender={() => count.commits++}>
        <Scrolled {...props} />
      </Profiler>
    );
    return { count, ui };
  }

  it.each([
    // quantity 16, five cards a line: cards 0 and 11 start raw lines 0 and 2
    ["x/10", "(x-32)*5/9", "100", "537.7778", 141, 152],
    ["x*1000.1234", "x/10", "1000123.4", "100", 152, 141],
    ["x/10", "x/10", "100", "100", 141, 141],
  ])("formulas %s at 0 and %s at 11 draw every card and settle", (at0, at11, shown0, shown11, line0, line2) => {
    const props = fixture(Array.from({ length: 16 }, () => [1000, 1000]), { formulas: { 0: at0, 11: at11 } });
    withLayout(() => {
      const { count, ui } = counted();
      const { rerender } = render(ui(props));
      // the case holds: two raw lines of these heights
      expect([text(byAddress(0), ".chart-card__value"), text(byAddress(11), ".chart-card__value")]).toEqual([shown0, shown11]);
      expect([byAddress(0).offsetHeight, byAddress(10).offsetHeight]).toEqual([line0, line2]);
      expect(drawn()).toEqual(Array.from({ length: 16 }, (_, i) => i));
      const settled = count.commits;
      expect(settled).toBeLessThanOrEqual(5);
      // a reading with the same texts is one drawing
      rerender(ui({ ...props, rows: props.rows.map((r) => ({ ...r })) }));
      expect(count.commits).toBe(settled + 1);
    }, textHeights);
  });

  it("with lines of one kind in many heights, covers the view at every scroll position and settles", () => {
    // every seventh card scaled, by turns to a short and to a long value text
    const n = 200;
    const formulas = Object.fromEntries(Array.from({ length: Math.ceil(n / 7) }, (_, k) => [7 * k, k % 2 ? "x/10" : "(x-32)*5/9"]));
    const props = fixture(Array.from({ length: n }, () => [1000]), { formulas });
    withLayout(() => {
      const { count, ui } = counted();
      render(ui(props));
      const span = document.querySelector(".chart-grid")!.parentElement as HTMLElement;
      // down to the last line
      for (let top = 0; drawn().at(-1) !== n - 1; top += 331) {
        expect(top).toBeLessThan(n * 100);
        const before = count.commits;
        scrollTo(top);
        expect(count.commits - before).toBeLessThanOrEqual(3);
        const shown = drawn();
        const lines = new Set(cards().map((c) => lineOf(c as HTMLElement)[0]));
        const heights = [...lines].map((first) => first.offsetHeight);
        // the drawn lines, placed below the blank space for the lines above
        const firstTop = gridTop - top + parseFloat(span.style.paddingTop) + gridLayout.padding;
        const lastBottom = firstTop + heights.reduce((s, h) => s + h + gridLayout.gap, 0) - gridLayout.gap;
        if (shown[0] > 0) expect(firstTop).toBeLessThanOrEqual(0);
        if (shown[shown.length - 1] < n - 1) expect(lastBottom).toBeGreaterThanOrEqual(areaHeight);
        // the case holds: raw lines of both heights are drawn
        expect(new Set(heights.filter((h) => h !== 130)).size).toBe(2);
      }
    }, textHeights);
  });
});
