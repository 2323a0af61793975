// Draws only the chart cards near the visible part of the scroll area, as the
// register table draws only its rows: every drawn sparkline is redrawn on
// every reading, seen or not, and 2,000 of them took seconds to open and more
// than a core to keep up to date.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

// What sets a line's height: an expanded card has a line of its own and a
// taller drawing, and a card showing its raw value has one more text line;
// a line is as tall as its tallest card.
export type LineKind = "plain" | "raw" | "expanded" | "expandedRaw";

export interface CardLine {
  first: number; // index of its first card
  end: number; // one past its last card
  kind: LineKind;
}

// As in registerTable.css (.chart-grid).
export const gridLayout = { minColumn: 210, gap: 10, padding: 12 };

// Lines beyond each edge of the view that are drawn too.
export const overscanLines = 1;

// Until a line of a kind has been drawn and measured: the sizes in the
// program's view, so that the first drawing is mostly the measured one.
const estimatedHeights: Record<LineKind, number> = { plain: 130, raw: 143, expanded: 324, expandedRaw: 337 };
const estimatedGridTop = 29; // below the mode buttons

/**
 * The grid's lines: cards fill lines of `columns`, and an expanded card
 * (index `expanded`, -1 for none) starts a line of its own, after which the
 * cards start a new line, as the grid's sparse auto-placement puts them.
 */
export function cardLines(count: number, columns: number, expanded: number, hasRaw: (index: number) => boolean): CardLine[] {
  const lines: CardLine[] = [];
  const fill = (from: number, to: number) => {
    for (let first = from; first < to; first += columns) {
      const end = Math.min(to, first + columns);
      let raw = false;
      for (let i = first; i < end && !raw; i++) raw = hasRaw(i);
      lines.push({ first, end, kind: raw ? "raw" : "plain" });
    }
  };
  if (expanded < 0 || expanded >= count) {
    fill(0, count);
    return lines;
  }
  fill(0, expanded);
  lines.push({ first: expanded, end: expanded + 1, kind: hasRaw(expanded) ? "expandedRaw" : "expanded" });
  fill(expanded + 1, count);
  return lines;
}

export interface CardView {
  top: number; // of the visible part, from the top edge of the first line
  height: number; // of the visible part; 0 when not measured
}

export interface CardWindow {
  first: number; // index of the first drawn card
  end: number; // one past the last drawn card
  padTop: number; // px left blank above the first drawn line
  padBottom: number;
}

export function cardWindow(lines: readonly CardLine[], heightOf: (line: CardLine) => number, view: CardView): CardWindow {
  const count = lines.length ? lines[lines.length - 1].end : 0;
  if (view.height <= 0 || lines.length === 0) return { first: 0, end: count, padTop: 0, padBottom: 0 };
  const bottom = view.top + view.height;
  // Each line with the gap below it, down to the first line reaching into the view.
  const step = (line: CardLine) => heightOf(line) + gridLayout.gap;
  let firstLine = 0;
  let y = 0;
  while (firstLine < lines.length - 1 && y + step(lines[firstLine]) <= view.top) y += step(lines[firstLine++]);
  let endLine = firstLine;
  let below = y;
  while (endLine < lines.length && below < bottom) below += step(lines[endLine++]);
  endLine = Math.max(endLine, firstLine + 1);
  // A view past the end (the cards just got fewer) still shows the last lines.
  while (endLine === lines.length && firstLine > 0 && below - y < view.height) y -= step(lines[--firstLine]);
  for (let k = 0; k < overscanLines && firstLine > 0; k++) y -= step(lines[--firstLine]);
  for (let k = 0; k < overscanLines && endLine < lines.length; k++) endLine++;
  let padBottom = 0;
  for (let k = endLine; k < lines.length; k++) padBottom += step(lines[k]);
  return { first: lines[firstLine].first, end: lines[endLine - 1].end, padTop: y, padBottom };
}

/**
 * Line heights as drawn: lines of one kind differ too (a long value wraps
 * onto another text line), so each drawn line keeps its own; a line not
 * drawn yet is taken as tall as the tallest of its kind seen. Both only
 * grow or get replaced by a measurement, so measuring settles.
 */
export interface LineHeights {
  width: number; // the grid width they were measured at
  lines: ReadonlyMap<string, number>;
  kinds: Readonly<Record<LineKind, number>>;
  measuredKinds: ReadonlySet<LineKind>;
}

const lineKey = (line: CardLine) => `${line.first}:${line.end}:${line.kind}`;

export const estimatedLineHeights: LineHeights = { width: 0, lines: new Map(), kinds: estimatedHeights, measuredKinds: new Set() };

export function lineHeight(heights: LineHeights, width: number, line: CardLine): number {
  return (heights.width === width ? heights.lines.get(lineKey(line)) : undefined) ?? heights.kinds[line.kind];
}

type Draft = { width: number; lines: Map<string, number>; kinds: Record<LineKind, number>; measuredKinds: Set<LineKind> };

/**
 * The heights with these measurements taken in, or the same object when
 * nothing differs. A line is kept only where its kind's height would be wrong.
 */
export function withMeasured(heights: LineHeights, width: number, measured: readonly (readonly [CardLine, number])[]): LineHeights {
  let next: Draft | null = null;
  // Heights at another width are another layout's: only the kinds' carry over.
  const draft = (): Draft =>
    (next ??= {
      width,
      lines: new Map(heights.width === width ? heights.lines : []),
      kinds: { ...heights.kinds },
      measuredKinds: new Set(heights.measuredKinds),
    });
  if (heights.width !== width && heights.lines.size > 0) draft();
  for (const [line, h] of measured) {
    if (h <= 0) continue;
    const cur: LineHeights = next ?? heights;
    if (!cur.measuredKinds.has(line.kind) || h > cur.kinds[line.kind]) {
      const d = draft();
      d.kinds[line.kind] = h;
      d.measuredKinds.add(line.kind);
    }
    if (lineHeight(next ?? heights, width, line) !== h) draft().lines.set(lineKey(line), h);
  }
  return next ?? heights;
}

interface Measured {
  top: number;
  height: number;
  width: number; // the grid's content width
}

const unmeasured: Measured = { top: 0, height: 0, width: 0 };

/**
 * Measures the scroll area around the grid (`onScroll` follows it) and the
 * drawn lines. `spanRef` wraps the grid and holds the blank space of the
 * lines not drawn; `gridRef` is the grid. Without a scroll area, or while
 * it has no size, every card is drawn.
 */
export function useCardWindow(
  scrollRef: RefObject<HTMLElement> | undefined,
  spanRef: RefObject<HTMLElement>,
  gridRef: RefObject<HTMLElement>,
  count: number,
  expanded: number,
  hasRaw: (index: number) => boolean,
  layoutKey: string,
): CardWindow {
  // The first drawing, before the grid is there to be measured: the grid as
  // wide as the area, below the mode buttons; measuring corrects it before
  // the frame is painted.
  const [m, setM] = useState<Measured>(() => {
    const area = scrollRef?.current;
    if (!area || area.clientHeight <= 0) return unmeasured;
    const top = area.scrollTop - estimatedGridTop - gridLayout.padding;
    return { top, height: area.clientHeight, width: Math.max(0, area.clientWidth - 2 * gridLayout.padding) };
  });
  const [heights, setHeights] = useState(estimatedLineHeights);
  const last = useRef(m);
  last.current = m;

  const measure = useCallback(() => {
    const area = scrollRef?.current;
    const span = spanRef.current;
    const grid = gridRef.current;
    if (!area || !span || !grid) return;
    const height = area.clientHeight;
    // A hidden view reports zero: keep the last real size.
    if (height <= 0) return;
    const origin = span.getBoundingClientRect().top - area.getBoundingClientRect().top - area.clientTop + area.scrollTop + gridLayout.padding;
    const next: Measured = { top: area.scrollTop - origin, height, width: Math.max(0, grid.clientWidth - 2 * gridLayout.padding) };
    const p = last.current;
    if (p.top === next.top && p.height === next.height && p.width === next.width) return;
    last.current = next;
    setM(next);
  }, [scrollRef, spanRef, gridRef]);

  const columns = m.width > 0 ? Math.max(1, Math.floor((m.width + gridLayout.gap) / (gridLayout.minColumn + gridLayout.gap))) : 1;
  const lines = cardLines(count, columns, expanded, hasRaw);
  const win = cardWindow(lines, (line) => lineHeight(heights, m.width, line), m);

  // After each drawing: the heights of the lines drawn, and the view.
  useLayoutEffect(() => {
    const grid = gridRef.current;
    if (!grid || m.height <= 0) return;
    const measured: [CardLine, number][] = [];
    for (const line of lines) {
      if (line.end <= win.first || line.first >= win.end) continue;
      const card = grid.children[line.first - win.first] as HTMLElement | undefined;
      measured.push([line, card?.offsetHeight ?? 0]);
    }
    const next = withMeasured(heights, m.width, measured);
    if (next !== heights) setHeights(next);
  });

  useLayoutEffect(() => {
    measure();
  }, [measure, count, layoutKey]);

  // Follows the area and the grid there are after each drawing: the grid
  // comes and goes with the rows and the mode (a view opened before the
  // first reading has none), and nothing the effect could depend on says so.
  const attached = useRef<{ area: HTMLElement; grid: HTMLElement; measure: () => void; detach: () => void } | null>(null);
  useLayoutEffect(() => {
    const area = scrollRef?.current;
    const grid = gridRef.current;
    const cur = attached.current;
    if (cur && cur.area === area && cur.grid === grid && cur.measure === measure) return;
    cur?.detach();
    attached.current = null;
    if (!area || !grid) return;
    // Drawn within the scroll event, so that the frame showing the new position shows its cards.
    const onScroll = () => flushSync(measure);
    area.addEventListener("scroll", onScroll, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => measure());
    observer?.observe(area);
    observer?.observe(grid);
    const detach = () => {
      area.removeEventListener("scroll", onScroll);
      observer?.disconnect();
    };
    attached.current = { area, grid, measure, detach };
  });
  useLayoutEffect(
    () => () => {
      attached.current?.detach();
      attached.current = null;
    },
    [],
  );

  return win;
}
