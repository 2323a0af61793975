// Draws only the table rows near the visible part of the scroll area, so a
// reading costs as much as the rows one can see: the web view's layout and
// paint cost grows with every changed cell, seen or not, and a register
// table of 125 rows redrawn whole took most of a polling tab's CPU.
// Until the area has been measured (not laid out yet, hidden, or in tests
// without layout) every row is drawn.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

export interface RowWindow {
  first: number; // index of the first drawn row
  end: number; // one past the last drawn row
  padTop: number; // px left blank above the first drawn row
  padBottom: number;
}

export interface Viewport {
  scrollTop: number;
  height: number; // visible height of the scroll area
  headerHeight: number; // the sticky header's share of the scrolled content
  rowHeight: number;
}

// Rows drawn beyond each edge. Blank frames are kept away by drawing within
// the scroll event (below), not by these: a screen of them each side would
// triple the rows every reading redraws.
export const overscanRows = 5;

export function rowWindow(count: number, v: Viewport): RowWindow {
  if (v.height <= 0 || v.rowHeight <= 0) return { first: 0, end: count, padTop: 0, padBottom: 0 };
  const top = Math.max(0, v.scrollTop - v.headerHeight);
  const visible = Math.ceil(v.height / v.rowHeight);
  // A scroll position past the end (the rows just got fewer) still shows the last rows.
  const lastFirst = Math.max(0, count - visible - overscanRows);
  const first = Math.min(lastFirst, Math.max(0, Math.floor(top / v.rowHeight) - overscanRows));
  const end = Math.min(count, Math.max(first + visible, Math.ceil((top + v.height) / v.rowHeight)) + overscanRows);
  return { first, end, padTop: first * v.rowHeight, padBottom: (count - end) * v.rowHeight };
}

// Measures the scroll area and its rows; `onScroll` goes on the scroll area.
export function useRowWindow(
  scrollRef: RefObject<HTMLElement>,
  count: number,
  layoutKey: string,
): { window: RowWindow; onScroll: () => void } {
  const [v, setV] = useState<Viewport>({ scrollTop: 0, height: 0, headerHeight: 0, rowHeight: 0 });
  const last = useRef(v);

  const measure = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const height = el.clientHeight;
    // A hidden view reports zero: keep the last real size.
    if (height <= 0) return;
    const head = el.querySelector("thead");
    const row = el.querySelector("tbody tr[data-row]") as HTMLElement | null;
    const next: Viewport = {
      scrollTop: el.scrollTop,
      height,
      headerHeight: head ? (head as HTMLElement).offsetHeight : 0,
      rowHeight: row && row.offsetHeight > 0 ? row.offsetHeight : last.current.rowHeight,
    };
    const p = last.current;
    if (p.scrollTop === next.scrollTop && p.height === next.height && p.headerHeight === next.headerHeight && p.rowHeight === next.rowHeight) return;
    last.current = next;
    setV(next);
  }, [scrollRef]);

  useLayoutEffect(() => {
    measure();
  }, [measure, count, layoutKey]);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrollRef, measure, layoutKey]);

  // The web view dispatches scroll events in the frame that shows the new
  // position, before painting it; a render left to the scheduler comes a
  // frame or more later, and a fast wheel showed the view without rows.
  const onScroll = useCallback(() => flushSync(measure), [measure]);
  return { window: rowWindow(count, v), onScroll };
}
