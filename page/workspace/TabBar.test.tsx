import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import type { TabStatus } from "../types";
import TabBar, { type TabBarItem } from "./TabBar";
import { cutTabName } from "./tabs";

const items = (...names: string[]): TabBarItem[] =>
  names.map((name, i) => ({ id: `id${i}`, name, status: "offline" as TabStatus }));

function setup(tabs: TabBarItem[], activeId = tabs[0].id) {
  const handlers = { onSelect: vi.fn(), onAdd: vi.fn(), onClose: vi.fn(), onRename: vi.fn() };
  render(<TabBar tabs={tabs} activeId={activeId} {...handlers} />);
  return handlers;
}

// Renames applied as the frame applies them, so the shown name can be checked.
function Renaming({ initial }: { initial: string }) {
  const [name, setName] = useState(initial);
  return (
    <TabBar
      tabs={[{ id: "a", name, status: "idle" }]}
      activeId="a"
      onSelect={() => {}}
      onAdd={() => {}}
      onClose={() => {}}
      onRename={(_id, n) => setName(cutTabName(n))}
    />
  );
}

describe("TabBar", () => {
  it("draws tabs, dots, close buttons and the add button", () => {
    setup(
      [
        { id: "a", name: "Pumps", status: "ok" },
        { id: "b", name: "Boiler", status: "error" },
      ],
      "b",
    );
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.getAttribute("aria-selected"))).toEqual(["false", "true"]);
    expect(tabs[1].className).toBe("tab-bar__tab tab-bar__tab--active");
    expect(tabs[0].getAttribute("title")).toBe("Pumps — double-click to rename");
    const dots = tabs.map((t) => t.querySelector(".tab-bar__status")!);
    expect(dots.map((d) => [d.className, d.getAttribute("title")])).toEqual([
      ["tab-bar__status tab-bar__status--ok", "Last read OK"],
      ["tab-bar__status tab-bar__status--error", "Last read failed"],
    ]);
    expect(screen.getByTitle("Close Boiler").textContent).toBe("×");
    expect(screen.getByTitle("Add a monitoring table").textContent).toBe("+");
  });

  it("one tab has no close button", () => {
    setup(items("Only"));
    expect(document.querySelector(".tab-bar__close")).toBeNull();
  });

  it("clicks select, close without selecting, and add", () => {
    const h = setup(items("A", "B"));
    fireEvent.click(screen.getByText("B"));
    expect(h.onSelect).toHaveBeenCalledWith("id1");
    h.onSelect.mockClear();
    fireEvent.click(screen.getByTitle("Close A"));
    fireEvent.doubleClick(screen.getByTitle("Close A"));
    expect(h.onClose).toHaveBeenCalledWith("id0");
    expect(h.onSelect).not.toHaveBeenCalled();
    expect(document.querySelector(".tab-bar__rename")).toBeNull();
    fireEvent.click(screen.getByTitle("Add a monitoring table"));
    expect(h.onAdd).toHaveBeenCalledTimes(1);
  });

  it("double-click opens a focused, selected rename field in place of name, tooltip and close", () => {
    const h = setup(items("Pumps", "B"));
    const tab = screen.getAllByRole("tab")[0];
    fireEvent.doubleClick(tab);
    const field = tab.querySelector(".tab-bar__rename") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 5]);
    expect(field.maxLength).toBe(40);
    expect(field.size).toBe(6);
    expect(tab.hasAttribute("title")).toBe(false);
    expect(tab.querySelector(".tab-bar__name")).toBeNull();
    expect(tab.querySelector(".tab-bar__close")).toBeNull();
    fireEvent.change(field, { target: { value: "Pumps north" } });
    expect(field.size).toBe(12);
    fireEvent.click(field);
    fireEvent.doubleClick(field);
    expect(h.onSelect).not.toHaveBeenCalledWith("id0");
    expect(tab.querySelector(".tab-bar__rename")).toBe(field);
  });

  it.each([
    // [label, typed, how it ends, shown afterwards]
    ["Enter with blanks around", "  North  ", "Enter", "North"],
    ["leaving the field", "South", "blur", "South"],
    ["blanks only keep the old name", "   ", "Enter", "Pumps"],
    ["Escape keeps the old name", "East", "Escape", "Pumps"],
    ["a longer name is cut to 40", "z".repeat(45), "Enter", "z".repeat(40)],
  ])("%s", (_label, typed, end, shown) => {
    render(<Renaming initial="Pumps" />);
    fireEvent.doubleClick(screen.getByRole("tab"));
    const field = document.querySelector(".tab-bar__rename") as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    if (end === "blur") fireEvent.blur(field);
    else fireEvent.keyDown(field, { key: end });
    expect(document.querySelector(".tab-bar__rename")).toBeNull();
    expect(screen.getByRole("tab").querySelector(".tab-bar__name")!.textContent).toBe(shown);
  });

  it("Enter followed by the field's blur renames once", () => {
    const h = setup(items("A"));
    fireEvent.doubleClick(screen.getByRole("tab"));
    const field = document.querySelector(".tab-bar__rename") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "B" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    expect(h.onRename.mock.calls).toEqual([["id0", "B"]]);
  });
});
