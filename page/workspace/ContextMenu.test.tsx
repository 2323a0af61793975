import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import ContextMenu from "./ContextMenu";
import NumberField from "./NumberField";

let clipboardText = "";
let readFails = false;
const clipboard = {
  writeText: vi.fn(async (t: string) => {
    clipboardText = t;
  }),
  readText: vi.fn(async () => {
    if (readFails) throw new Error("denied");
    return clipboardText;
  }),
};

beforeEach(() => {
  clipboardText = "";
  readFails = false;
  clipboard.writeText.mockClear();
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
  vi.spyOn(window, "innerWidth", "get").mockReturnValue(800);
  vi.spyOn(window, "innerHeight", "get").mockReturnValue(600);
});
afterEach(() => vi.restoreAllMocks());

const items = () =>
  Object.fromEntries(
    [...document.querySelectorAll(".ctx-menu__item")].map((b) => [b.textContent, !(b as HTMLButtonElement).disabled]),
  );
const menu = () => document.querySelector(".ctx-menu") as HTMLElement | null;

function rightClick(el: Element, x = 20, y = 30) {
  let notPrevented = true;
  act(() => {
    notPrevented = fireEvent.contextMenu(el, { clientX: x, clientY: y });
  });
  return notPrevented;
}

describe("ContextMenu", () => {
  it.each([
    ["a text field", <input type="text" defaultValue="abc" />, { Cut: true, Copy: true, Paste: true }],
    ["a read-only field", <input type="text" readOnly defaultValue="abc" />, { Cut: false, Copy: true, Paste: false }],
    ["an empty field", <input type="text" defaultValue="" />, { Cut: false, Copy: false, Paste: true }],
    ["a password field", <input type="password" defaultValue="x" />, { Cut: true, Copy: true, Paste: true }],
    ["a number field", <input type="number" defaultValue="12" />, { Cut: true, Copy: true, Paste: true }],
    ["a text area", <textarea defaultValue="line" />, { Cut: true, Copy: true, Paste: true }],
    ["a button", <button>Go</button>, null],
    ["a table cell", <table><tbody><tr><td>5</td></tr></tbody></table>, null],
    ["a check box", <input type="checkbox" />, null],
  ])("right-clicking %s", (_label, element, expected) => {
    const { container } = render(
      <>
        <ContextMenu />
        <div data-testid="host">{element}</div>
      </>,
    );
    const target = container.querySelector("[data-testid=host]")!.querySelector("input, textarea, button, td")!;
    // The browser's own menu never shows.
    expect(rightClick(target)).toBe(false);
    if (expected === null) expect(menu()).toBeNull();
    else expect(items()).toEqual(expected);
  });

  it("stays inside the window and hides on another target, a press outside or Escape", () => {
    render(
      <>
        <ContextMenu />
        <input type="text" defaultValue="a" />
        <button>Other</button>
      </>,
    );
    const field = screen.getByRole("textbox");
    rightClick(field, 790, 590);
    expect([menu()!.style.left, menu()!.style.top]).toEqual(["670px", "490px"]);
    rightClick(screen.getByText("Other"));
    expect(menu()).toBeNull();
    rightClick(field);
    fireEvent.mouseDown(menu()!);
    expect(menu()).not.toBeNull();
    fireEvent.mouseDown(document.body);
    expect(menu()).toBeNull();
    rightClick(field);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(menu()).toBeNull();
  });

  it("paste without a selection replaces the whole value through the field's own typing step", async () => {
    const onChange = vi.fn();
    render(
      <>
        <ContextMenu />
        <NumberField value={17} min={0} max={65535} hex onChange={onChange} />
      </>,
    );
    const field = screen.getByRole("textbox") as HTMLInputElement;
    field.setSelectionRange(1, 1);
    clipboardText = "0x2A";
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Paste")));
    expect(field.value).toBe("0x2A");
    expect(onChange).toHaveBeenCalledWith(42);
    expect(field.selectionStart).toBe(4);
    expect(document.activeElement).toBe(field);
    expect(menu()).toBeNull();
  });

  it("paste with a selection replaces only the selection", async () => {
    render(
      <>
        <ContextMenu />
        <input type="text" defaultValue="hello world" />
      </>,
    );
    const field = screen.getByRole("textbox") as HTMLInputElement;
    field.setSelectionRange(6, 11);
    clipboardText = "there";
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Paste")));
    expect(field.value).toBe("hello there");
    expect(field.selectionStart).toBe(11);
  });

  it.each([
    ["cannot be read", true, ""],
    ["reads as empty", false, ""],
  ])("paste falls back to the browser's command, over the same range, when the clipboard %s", async (_label, fails, text) => {
    let range: [number | null, number | null] = [null, null];
    const exec = vi.fn(() => {
      const f = document.activeElement as HTMLInputElement;
      range = [f.selectionStart, f.selectionEnd];
      return true;
    });
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    render(
      <>
        <ContextMenu />
        <input type="text" defaultValue="keep" />
      </>,
    );
    readFails = fails;
    clipboardText = text;
    const field = screen.getByRole("textbox") as HTMLInputElement;
    field.setSelectionRange(2, 2);
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Paste")));
    expect(exec).toHaveBeenCalledWith("paste");
    // No selection: the native paste replaces the whole value, as a read one would.
    expect(range).toEqual([0, 4]);
    expect(field.value).toBe("keep");
  });

  it.each([
    // [label, field, selection, what the native paste offers, value after, selection after]
    ["a number input, whole value", <input type="number" defaultValue="1883" />, null, "8884", "8884", null],
    ["a text input, its selection", <input type="text" defaultValue="abcdef" />, [1, 3] as const, "XY", "aXYdef", [3, 3]],
    ["a text input, no selection", <input type="text" defaultValue="abcdef" />, [2, 2] as const, "XY", "XY", [2, 2]],
    // Nothing offered: the native insertion would delete the range.
    ["a number input, nothing offered", <input type="number" defaultValue="1883" />, null, "", "1883", null],
    ["a text input, nothing offered", <input type="text" defaultValue="abcdef" />, [1, 3] as const, "", "abcdef", [1, 3]],
    ["a text input without a selection, nothing offered", <input type="text" defaultValue="abcdef" />, [4, 4] as const, "", "abcdef", [4, 4]],
  ])("the native paste's text replaces the range on %s", async (_label, element, selection, offered, after, selectionAfter) => {
    let defaultRan: boolean | null = null;
    const exec = vi.fn(() => {
      const f = document.activeElement as HTMLInputElement;
      const e = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(e, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? offered : "") } });
      defaultRan = f.dispatchEvent(e);
      return true;
    });
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    const seen: string[] = [];
    const { container } = render(
      <>
        <ContextMenu />
        <div onInput={(e) => seen.push((e.target as HTMLInputElement).value)}>{element}</div>
      </>,
    );
    const field = container.querySelector("input")!;
    if (selection) field.setSelectionRange(selection[0], selection[1]);
    clipboardText = "";
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Paste")));
    expect(exec).toHaveBeenCalledWith("paste");
    expect(defaultRan).toBe(false);
    expect(field.value).toBe(after);
    expect(seen).toEqual(offered === "" ? [] : [after]);
    if (selectionAfter) expect([field.selectionStart, field.selectionEnd]).toEqual(selectionAfter);
    // The listener goes with the paste: a later paste of the user's own is left alone.
    const later = new Event("paste", { cancelable: true });
    Object.defineProperty(later, "clipboardData", { value: { getData: () => "999" } });
    expect(field.dispatchEvent(later)).toBe(true);
  });

  it.each([
    // [label, selection, clipboard, value after]
    ["cut of a selection", [2, 5] as const, "cde", "abfg"],
    ["cut without a selection", [3, 3] as const, "abcdefg", ""],
  ])("%s", async (_label, [start, end], copied, after) => {
    const seen: string[] = [];
    render(
      <>
        <ContextMenu />
        <input type="text" defaultValue="abcdefg" onInput={(e) => seen.push(e.currentTarget.value)} />
      </>,
    );
    const field = screen.getByRole("textbox") as HTMLInputElement;
    field.setSelectionRange(start, end);
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Cut")));
    expect(clipboardText).toBe(copied);
    expect(field.value).toBe(after);
    expect(seen).toEqual([after]);
    expect(field.selectionStart).toBe(start === end ? 0 : start);
  });

  it.each([
    ["copy of a selection", [1, 3] as const, "bc"],
    ["copy without a selection", [2, 2] as const, "abcd"],
  ])("%s", async (_label, [start, end], copied) => {
    render(
      <>
        <ContextMenu />
        <input type="text" defaultValue="abcd" />
      </>,
    );
    const field = screen.getByRole("textbox") as HTMLInputElement;
    field.setSelectionRange(start, end);
    rightClick(field);
    await act(async () => fireEvent.click(screen.getByText("Copy")));
    expect(clipboardText).toBe(copied);
    expect(field.value).toBe("abcd");
    expect(menu()).toBeNull();
  });
});
