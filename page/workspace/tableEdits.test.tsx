// Each table's texts are kept per table object (project.ts), so an edit must
// give the table a new object: one written into the existing object would
// reach neither the saved file, local storage nor the unsaved state. Every
// edit here goes through the App's own views, as a person makes it.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import App from "../App";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
  localStorage.clear();
});

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const savedFiles = () => fake!.callsOf("save_project_file").map((c) => JSON.parse(c.contents as string));
const storedTabs = () => JSON.parse(localStorage.getItem("modbus-tabs")!);
const dirtyReported = () => fake!.callsOf("set_unsaved_changes").at(-1)?.dirty;

function field(panel: string, label: string): HTMLInputElement {
  const group = within(document.querySelector(panel) as HTMLElement).getByText(label, { selector: "label" }).parentElement!;
  return within(group).getByRole("textbox") as HTMLInputElement;
}

function commit(panel: string, label: string, text: string) {
  const input = field(panel, label);
  fireEvent.change(input, { target: { value: text } });
  fireEvent.blur(input);
}

/** The App over TCP with one reading shown, disconnected again (its rows stay), and saved once. */
async function savedAppWithRows() {
  fake = installFakeBridge({
    "plugin:shell|open": () => null,
    list_serial_ports: () => [],
    set_unsaved_changes: () => null,
    get_project_state: () => ({ dirty: false, path: null }),
    connect_tcp: () => null,
    read_modbus: () => ({ success: true, data: [1, 2, 3, 4], error: null, timestamp: 1_700_000_000_000 }),
    "plugin:dialog|save": () => "/tmp/edits.json",
    save_project_file: () => null,
  });
  render(<App />);
  fireEvent.click(button("TCP/IP"));
  await act(async () => fireEvent.click(button("Connect")));
  await act(async () => fireEvent.click(button("Read Once")));
  fireEvent.click(button("Disconnect"));
  expect(document.querySelectorAll(".reg-table tbody tr[data-row]").length).toBeGreaterThan(0);
  await act(async () => fireEvent.click(button("Save Config")));
  expect(savedFiles()).toHaveLength(1);
  await act(async () => {});
  expect(dirtyReported()).toBe(false);
}

const firstRow = () => document.querySelector(".reg-table tbody tr[data-row]") as HTMLElement;

async function typeInCell(labelCss: string, text: string) {
  fireEvent.click(firstRow().querySelector(labelCss)!);
  const input = firstRow().querySelector("input")!;
  fireEvent.change(input, { target: { value: text } });
  fireEvent.keyDown(input, { key: "Enter" });
}

async function pick(trigger: HTMLElement, option: string) {
  const user = userEvent.setup({ delay: null });
  await user.click(trigger);
  await user.click(screen.getByRole("option", { name: option }));
}

type StoredTab = { name: string; connection: { mode: string; tcp: { host: string; port: number } }; modbus: Record<string, number>; display: Record<string, unknown> };

describe("every edit of a table reaches the saved file, local storage and the unsaved state", () => {
  it.each<[string, () => Promise<void> | void, (t: StoredTab) => unknown, unknown]>([
    ["alias", () => typeInCell(".alias-label", "Flow"), (t) => t.display.aliases, { 0: "Flow" }],
    ["formula", () => typeInCell(".formula-label", "x/10"), (t) => t.display.formulas, { 0: "x/10" }],
    ["format override", () => pick(firstRow().querySelector(".row-format-select") as HTMLElement, "Hex"), (t) => t.display.formatOverrides, { 0: "hex" }],
    ["display format", () => pick(document.querySelector(".display-mode-select") as HTMLElement, "Signed"), (t) => t.display.mode, "signed"],
    ["connection mode", () => fireEvent.click(button("RTU Serial")), (t) => t.connection.mode, "rtu"],
    ["connection host", () => commit(".conn-panel", "Host / IP Address", "10.0.0.7"), (t) => t.connection.tcp.host, "10.0.0.7"],
    ["connection port", () => commit(".conn-panel", "Port", "1502"), (t) => t.connection.tcp.port, 1502],
    ["Modbus settings", () => commit(".mb-config", "Start Address", "77"), (t) => t.modbus.start_address, 77],
    [
      "name",
      () => {
        const tab = document.querySelector(".tab-bar__tab") as HTMLElement;
        fireEvent.doubleClick(tab);
        const input = tab.querySelector("input")!;
        fireEvent.change(input, { target: { value: "Boiler" } });
        fireEvent.keyDown(input, { key: "Enter" });
      },
      (t) => t.name,
      "Boiler",
    ],
  ])("%s", async (_what, edit, part, expected) => {
    await savedAppWithRows();
    expect(part(savedFiles()[0].tabs[0])).not.toEqual(expected);
    await edit();
    await act(async () => {});
    expect(part(storedTabs()[0])).toEqual(expected);
    expect(dirtyReported()).toBe(true);
    await act(async () => fireEvent.click(button("Save Config")));
    expect(part(savedFiles()[1].tabs[0])).toEqual(expected);
    await act(async () => {});
    expect(dirtyReported()).toBe(false);
  });

  it("an alias edited right after a save is in the next save", async () => {
    await savedAppWithRows();
    await typeInCell(".alias-label", "Flow");
    await act(async () => fireEvent.click(button("Save Config")));
    await typeInCell(".alias-label", "Level");
    await act(async () => fireEvent.click(button("Save Config")));
    expect(savedFiles().map((f) => f.tabs[0].display.aliases)).toEqual([{}, { 0: "Flow" }, { 0: "Level" }]);
  });
});
