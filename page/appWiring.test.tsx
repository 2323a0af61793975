// The App's wiring between the tab list, the live state of the tabs and the
// settings panel's buttons: what follows all tabs, and what a closed tab or
// an opened project leaves behind.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import App from "./App";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { serializeProject } from "./workspace/project";
import { newTab } from "./workspace/tabs";
import type { MqttSettings } from "./types";
import { defaultMqttSettings } from "./publishing/mqttSettings";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
  localStorage.clear();
});

function setup(handlers: Parameters<typeof installFakeBridge>[0] = {}) {
  fake = installFakeBridge({
    "plugin:shell|open": () => null,
    list_serial_ports: () => [],
    set_unsaved_changes: () => null,
    connect_tcp: () => null,
    read_modbus: () => ({ success: true, data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], error: null, timestamp: 1_700_000_000_000 }),
    "plugin:dialog|message": () => "Close",
    ...handlers,
  });
  return render(<App />);
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tab = (name: string) => screen.getByText(name, { selector: ".tab-bar__name" });

/** The active tab over TCP, connected and read once. */
async function connectAndRead() {
  fireEvent.click(button("TCP/IP"));
  await act(async () => fireEvent.click(button("Connect")));
  await act(async () => fireEvent.click(button("Read Once")));
  expect(document.querySelectorAll(".reg-table tbody tr[data-row]")).toHaveLength(10);
}

describe("the settings panel's buttons follow every tab", () => {
  it("a connected tab with rows enables Start Poll and Log to CSV while another tab is shown", async () => {
    setup();
    await connectAndRead();
    fireEvent.click(screen.getByTitle("Add a monitoring table"));
    // The new tab is shown: offline, no rows of its own.
    expect(document.querySelector(".status-badge")!.textContent).not.toBe("ONLINE");
    expect(button("Read Once").disabled).toBe(true);
    expect(button("▶ Start Poll").disabled).toBe(false);
    expect(button("⏺ Log to CSV").disabled).toBe(false);
    expect(button("⏺ Log to CSV").title).toBe("Save each reading to a CSV file as it arrives");
  });

  it("closing the only tab with data and a connection leaves nothing of it behind", async () => {
    setup();
    fireEvent.click(screen.getByTitle("Add a monitoring table"));
    await connectAndRead();
    expect(button("Open Config").disabled).toBe(true);
    fireEvent.click(tab("Table 1"));
    await act(async () => fireEvent.click(screen.getByTitle("Close Table 2")));
    expect(screen.queryByText("Table 2", { selector: ".tab-bar__name" })).toBeNull();
    expect(button("⏺ Log to CSV").disabled).toBe(true);
    expect(button("▶ Start Poll").disabled).toBe(true);
    expect(button("Open Config").disabled).toBe(false);
  });

  it("opening a project starts every tab without data", async () => {
    const mqtt: MqttSettings = { ...defaultMqttSettings(), clientId: "zelvorn-00000000" };
    const file = serializeProject({ tabs: [{ ...newTab("Opened"), connection: { ...newTab("x").connection, mode: "tcp" } }], mqtt });
    setup({ "plugin:dialog|open": () => "/tmp/p.json", load_project_file: () => file });
    await connectAndRead();
    fireEvent.click(button("Disconnect"));
    // Disconnected, but its rows stay until something clears them.
    expect(button("⏺ Log to CSV").disabled).toBe(false);
    await act(async () => fireEvent.click(button("Open Config")));
    expect(screen.getAllByRole("tab").map((t) => t.querySelector(".tab-bar__name")!.textContent)).toEqual(["Opened"]);
    expect(button("⏺ Log to CSV").disabled).toBe(true);
    expect(document.querySelector(".empty-row")!.textContent).toBe("No data — press Read Once or Start Poll");
  });
});

describe("a tab read while another is shown", () => {
  it("shows its newest values and counts once it is selected", async () => {
    setup();
    await connectAndRead();
    fireEvent.click(screen.getByTitle("Add a monitoring table"));
    fake!.on("read_modbus", () => ({ success: true, data: [11, 12, 13, 14, 15, 16, 17, 18, 19, 20], error: null, timestamp: 1_700_000_001_000 }));
    // Start Poll reads every connected tab at once: here only the hidden one.
    await act(async () => fireEvent.click(button("▶ Start Poll")));
    await act(async () => fireEvent.click(button("■ Stop Poll")));
    await act(async () => fireEvent.click(tab("Table 1")));
    const values = [...document.querySelectorAll(".reg-table tbody tr[data-row] .col-value")].map((c) => c.textContent);
    expect(values).toEqual(["11", "12", "13", "14", "15", "16", "17", "18", "19", "20"]);
    const [tx, rx] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => e.textContent);
    expect([tx, rx]).toEqual(["2", "2"]);
  });
});
