import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import Dropdown, { menuPlacement, shiftedLeft, type DropdownItem } from "./Dropdown";

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} }) as DOMRect;

const items: DropdownItem[] = [
  { value: 1, label: "One" },
  { label: "Serial", options: [{ value: "1", label: "Text one" }, { value: 2, label: "Two" }] },
  { value: 3, label: "Three" },
];

let triggerRect = rect(10, 10, 100, 24);
let menuWidth = 120;

beforeEach(() => {
  triggerRect = rect(10, 10, 100, 24);
  menuWidth = 120;
  vi.spyOn(window, "innerWidth", "get").mockReturnValue(1000);
  vi.spyOn(window, "innerHeight", "get").mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains("dropdown-menu")) return rect(0, 0, menuWidth, 100);
    return triggerRect;
  });
});
afterEach(() => vi.restoreAllMocks());

function setup(value: number | string = 2, onChange = vi.fn(), disabled = false) {
  render(<Dropdown value={value} items={items} onChange={onChange} disabled={disabled} className="extra" title="Pick" />);
  return { trigger: screen.getByTitle("Pick"), onChange };
}

const menu = () => document.querySelector(".dropdown-menu") as HTMLElement | null;
const labels = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

describe("placement", () => {
  it.each([
    // [trigger top, window height, expected]
    ["room below", 100, 800, { top: 128 }],
    ["little room below, more above", 600, 800, { bottom: 204 }],
    ["little room either way, less above", 150, 360, { top: 178 }],
    ["exactly 240 below", 536, 800, { top: 564 }],
  ])("%s", (_label, top, height, expected) => {
    const p = menuPlacement(rect(50, top, 120, 24), 1000, height);
    expect(p).toEqual({ position: "fixed", left: 50, minWidth: 120, maxWidth: 984, ...expected });
  });

  it.each([
    // [trigger left, trigger width, menu width, window width, expected left]
    ["fits", 100, 80, 200, 1000, null],
    ["right edges meet", 900, 80, 300, 1000, 680],
    ["trigger past the edge keeps 8 px", 950, 60, 300, 1000, 692],
    ["never leaves on the left", 900, 80, 1200, 1000, 8],
    ["exactly at the margin", 692, 80, 300, 1000, null],
  ])("%s", (_label, left, width, mw, ww, expected) => {
    expect(shiftedLeft(rect(left, 10, width, 24), mw, ww)).toBe(expected);
  });

  it("a menu opened near the bottom goes above the trigger", () => {
    triggerRect = rect(40, 700, 100, 24);
    const { trigger } = setup();
    fireEvent.click(trigger);
    const m = menu()!;
    expect(m.style.bottom).toBe("104px");
    expect(m.style.top).toBe("");
    expect(m.style.position).toBe("fixed");
    // Rendered into the body, outside the trigger's parent.
    expect(m.parentElement).toBe(document.body);
  });

  it("a wide menu near the right edge is shifted left", () => {
    triggerRect = rect(900, 100, 80, 24);
    menuWidth = 300;
    const { trigger } = setup();
    fireEvent.click(trigger);
    expect(menu()!.style.left).toBe("680px");
    expect(menu()!.style.top).toBe("128px");
  });

  it("a menu that grows after its first layout (its scroll bar) is shifted again", () => {
    const observers: { callback: () => void; watched: Element[]; live: boolean }[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        entry: { callback: () => void; watched: Element[]; live: boolean };
        constructor(callback: () => void) {
          this.entry = { callback, watched: [], live: true };
          observers.push(this.entry);
        }
        observe(el: Element) {
          this.entry.watched.push(el);
        }
        disconnect() {
          this.entry.live = false;
        }
      },
    );
    try {
      triggerRect = rect(900, 100, 80, 24);
      menuWidth = 300;
      const { trigger } = setup();
      fireEvent.click(trigger);
      expect(menu()!.style.left).toBe("680px");
      const watching = observers.filter((o) => o.live && o.watched.includes(menu()!));
      expect(watching).toHaveLength(1);
      // [menu width now, left]: the right edges meet again; a menu that fits again goes back.
      for (const [width, left] of [
        [306, "674px"],
        [60, "900px"],
        [300, "680px"],
      ] as const) {
        menuWidth = width;
        act(() => watching[0].callback());
        expect(menu()!.style.left).toBe(left);
      }
      fireEvent.click(trigger);
      expect(watching[0].live).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("Dropdown", () => {
  it("shows the label of the option equal in type and value", () => {
    const { trigger } = setup("1");
    expect(trigger.textContent).toBe("Text one▾");
    expect(trigger.className).toBe("dropdown-trigger extra");
    fireEvent.click(trigger);
    expect(labels(".dropdown-menu__group-label")).toEqual(["Serial"]);
    expect(labels(".dropdown-menu__option")).toEqual(["One", "Text one", "Two", "Three"]);
    expect(labels(".dropdown-menu__option--selected")).toEqual(["Text one"]);
    expect(trigger.className).toContain("dropdown-trigger--open");
  });

  it("an unknown value shows an empty label and opens on the first row", () => {
    const { trigger } = setup(99);
    expect(trigger.querySelector(".dropdown-trigger__label")!.textContent).toBe("");
    fireEvent.keyDown(trigger, { key: "ArrowUp" });
    expect(labels(".dropdown-menu__option--active")).toEqual(["One"]);
  });

  it("keys move the active row within the list and Enter picks it", () => {
    const { trigger, onChange } = setup(2);
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(labels(".dropdown-menu__option--active")).toEqual(["Two"]);
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(labels(".dropdown-menu__option--active")).toEqual(["Three"]);
    for (let i = 0; i < 5; i++) fireEvent.keyDown(trigger, { key: "ArrowUp" });
    expect(labels(".dropdown-menu__option--active")).toEqual(["One"]);
    fireEvent.keyDown(trigger, { key: "x" });
    expect(menu()).not.toBeNull();
    fireEvent.keyDown(trigger, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith(1);
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it("clicking a row picks it, also the selected one", () => {
    const { trigger, onChange } = setup(2);
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "Two" }));
    expect(onChange).toHaveBeenCalledWith(2);
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "Text one" }));
    expect(onChange).toHaveBeenLastCalledWith("1");
  });

  it.each([
    ["a press outside", () => fireEvent.mouseDown(document.body)],
    ["a page scroll", () => fireEvent.scroll(document)],
    ["a resize", () => fireEvent(window, new Event("resize"))],
    ["Escape", () => fireEvent.keyDown(screen.getByTitle("Pick"), { key: "Escape" })],
    ["a click on the trigger", () => fireEvent.click(screen.getByTitle("Pick"))],
  ])("closes on %s", (_label, act_) => {
    const { trigger } = setup();
    fireEvent.click(trigger);
    expect(menu()).not.toBeNull();
    act(act_);
    expect(menu()).toBeNull();
  });

  it("stays open on a press or a scroll inside the menu", () => {
    const { trigger } = setup();
    fireEvent.click(trigger);
    fireEvent.mouseDown(menu()!);
    fireEvent.scroll(menu()!);
    expect(menu()).not.toBeNull();
  });

  it("refuses to open while disabled", () => {
    const { trigger } = setup(2, vi.fn(), true);
    fireEvent.click(trigger);
    fireEvent.keyDown(trigger, { key: "ArrowDown" });
    expect(menu()).toBeNull();
  });
});
