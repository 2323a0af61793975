// A modal box keeps the keyboard to itself: while it is shown the page behind
// it is inert, Tab and Shift+Tab go round its own controls, and the focus goes
// back where it was when the box goes.
import { useEffect, type RefObject } from "react";

const focusable = "button, input, select, textarea, a[href], [tabindex]";

/** The controls of the box that Tab stops at, in document order. */
export function tabStops(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(focusable)].filter(
    (e) =>
      e.tabIndex >= 0 &&
      !(e as HTMLButtonElement | HTMLInputElement).disabled &&
      !(e instanceof HTMLInputElement && e.type === "hidden") &&
      !e.closest("[inert]"),
  );
}

/** The stop that Tab (or Shift+Tab, `back`) reaches from `from`, going round at the ends. */
export function nextStop(stops: HTMLElement[], from: Element | null, back: boolean): HTMLElement | undefined {
  if (stops.length === 0) return undefined;
  const follows = (e: HTMLElement) => !!from && (from.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const precedes = (e: HTMLElement) => !!from && (from.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING) !== 0;
  const inside = (e: HTMLElement) => !!from && e.contains(from);
  if (back) return [...stops].reverse().find((e) => precedes(e) && !inside(e)) ?? stops[stops.length - 1];
  return stops.find((e) => follows(e)) ?? stops[0];
}

/** `boxRef`'s element must take the focus itself (tabIndex -1). */
export function useModalFocus(boxRef: RefObject<HTMLElement>): void {
  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;

    // Everything beside the box and beside each of its ancestors is the page behind.
    const madeInert: Element[] = [];
    for (let e: Element = box; e.parentElement && e !== document.body; e = e.parentElement) {
      for (const sibling of e.parentElement.children) {
        if (sibling === e || sibling.hasAttribute("inert") || sibling instanceof HTMLScriptElement) continue;
        sibling.setAttribute("inert", "");
        madeInert.push(sibling);
      }
    }
    if (!box.contains(document.activeElement)) box.focus();

    // Past the last control the web view would hand the focus to the window
    // or to nothing; each step is taken here instead.
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
      e.preventDefault();
      const from = box.contains(document.activeElement) ? document.activeElement : null;
      const next = nextStop(tabStops(box), from === box ? null : from, e.shiftKey) ?? box;
      next.focus();
      if (next instanceof HTMLInputElement) next.select();
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      for (const e of madeInert) e.removeAttribute("inert");
      if (opener?.isConnected && !box.contains(opener)) opener.focus();
    };
  }, [boxRef]);
}
