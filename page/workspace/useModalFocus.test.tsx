import { fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import { useModalFocus } from "./useModalFocus";

function Modal() {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box);
  return (
    <div className="overlay">
      <div ref={box} role="dialog" tabIndex={-1}>
        <button type="button">✕</button>
        <button type="button" disabled>
          Off
        </button>
        <input aria-label="Start" defaultValue="12" />
        <span tabIndex={-1}>not a stop</span>
        <button type="button">Start Scan</button>
      </div>
    </div>
  );
}

function Page({ open }: { open: boolean }) {
  return (
    <div className="app">
      <header>
        <button type="button">Connect</button>
      </header>
      <aside>
        <input aria-label="Host" />
        {open && <Modal />}
        <div id="kept">inert of its own</div>
      </aside>
    </div>
  );
}

const focusedName = () => {
  const e = document.activeElement as HTMLElement;
  return e.getAttribute("role") ?? e.getAttribute("aria-label") ?? e.textContent;
};
const inert = (css: string) => document.querySelector(css)!.hasAttribute("inert");

describe("a modal box keeps the focus", () => {
  it("makes the page behind inert, goes round its own stops, and gives everything back when it goes", () => {
    const { rerender } = render(<Page open={false} />);
    document.querySelector<HTMLButtonElement>("header button")!.focus();
    document.querySelector("#kept")!.setAttribute("inert", "");

    rerender(<Page open />);
    expect([inert("header"), inert("aside > input"), inert("#kept"), inert(".overlay"), inert(".app")]).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
    expect(focusedName()).toBe("dialog");

    const seen: string[] = [];
    for (const shiftKey of [false, false, false, false, true, true, true, true]) {
      const e = fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
      expect(e).toBe(false); // every step is the box's own
      seen.push(focusedName()!);
    }
    // The disabled button and the element outside the tab order are skipped.
    expect(seen).toEqual(["✕", "Start", "Start Scan", "✕", "Start Scan", "Start", "✕", "Start Scan"]);
    // A field reached with Tab has its text selected, as the browser's own Tab does.
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    const start = document.activeElement as HTMLInputElement;
    expect([start.selectionStart, start.selectionEnd]).toEqual([0, 2]);

    // Focus that is outside the box comes back in on the next Tab, at either end.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(focusedName()).toBe("✕");
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Tab", shiftKey: true });
    expect(focusedName()).toBe("Start Scan");
    // Other keys are left alone.
    expect(fireEvent.keyDown(document.activeElement!, { key: "Enter" })).toBe(true);

    rerender(<Page open={false} />);
    expect([inert("header"), inert("aside > input"), inert("#kept")]).toEqual([false, false, true]);
    expect(focusedName()).toBe("Connect");
    expect(fireEvent.keyDown(document.activeElement!, { key: "Tab" })).toBe(true);
  });

  it("Shift+Tab from a control inside a focusable container goes on past the container", () => {
    function WithList() {
      const box = useRef<HTMLDivElement>(null);
      useModalFocus(box);
      return (
        <div ref={box} role="dialog" tabIndex={-1}>
          <button type="button">✕</button>
          <div tabIndex={0} aria-label="Results">
            <button type="button">Use</button>
          </div>
          <button type="button">Start Scan</button>
        </div>
      );
    }
    render(<WithList />);
    const walk = (shiftKey: boolean, steps: number) =>
      Array.from({ length: steps }, () => {
        fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
        return focusedName();
      });
    expect(walk(false, 4)).toEqual(["✕", "Results", "Use", "Start Scan"]);
    expect(walk(true, 4)).toEqual(["Use", "✕", "Start Scan", "Use"]);
  });
});
