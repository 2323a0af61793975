// The page that starts again after the one before it stopped: what that page
// ran goes on through the user's own steps when its tables are the ones
// stored, and nothing goes on when they are not; a first start takes up nothing.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import App from "../App";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { newTab } from "./tabs";
import { writeStoredTabs } from "./storage";
import type { Tab } from "../types";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
  localStorage.clear();
});

const tcpTab = (name: string, port: number): Tab => {
  const t = newTab(name);
  return { ...t, connection: { ...t.connection, mode: "tcp", tcp: { ...t.connection.tcp, host: "127.0.0.1", port } } };
};

const stoppedAt = new Date(2026, 11, 17, 3, 4, 5).getTime();

/** Two stored TCP tables; answers the fingerprint that the page before reported for them. */
function storeTables(): string {
  return writeStoredTabs([tcpTab("Boiler", 1502), tcpTab("Pump", 1503)])!;
}

function setup(state: Record<string, unknown>, handlers: Parameters<typeof installFakeBridge>[0] = {}) {
  fake = installFakeBridge({
    "plugin:shell|open": () => null,
    list_serial_ports: () => [],
    set_unsaved_changes: () => null,
    set_page_state: () => null,
    get_project_state: () => ({ dirty: false, path: null, ...state }),
    connect_tcp: () => null,
    read_modbus: () => ({ success: true, data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], error: null, timestamp: 1_700_000_000_000 }),
    append_csv_log: () => null,
    publish_mqtt: () => null,
    stop_csv_log: () => null,
    disconnect_mqtt: () => null,
    ...handlers,
  });
  return render(<App />);
}

const notice = () => document.querySelector(".restart-notice__text")?.textContent ?? null;
const badges = () => [...document.querySelectorAll(".status-badge")].map((b) => b.textContent);
const portsRead = () => new Set(fake!.callsOf("read_modbus").map((a) => (a.connection as Tab["connection"]).tcp.port));
const running = { connected: [0, 1], polling: true };
const log = "/home/u/run.csv";
const mqtt = { status: { accepted: true, error: null } };

describe("a start after a stop, with the last stored tables", () => {
  it("connects the connected tables again, polls, and goes on with the back end's log and MQTT session", async () => {
    const tables = storeTables();
    setup({ tables, stoppedAt, running, log, mqtt });
    await waitFor(() => expect(portsRead()).toEqual(new Set([1502, 1503])));
    expect(fake!.callsOf("connect_tcp").map((a) => (a.config as { port: number }).port).sort()).toEqual([1502, 1503]);
    // The log goes on in its file: no new start, no header.
    await waitFor(() => expect(fake!.callsOf("append_csv_log").length).toBeGreaterThan(0));
    expect(fake!.callsOf("start_csv_log")).toEqual([]);
    await waitFor(() => expect(fake!.callsOf("publish_mqtt").length).toBeGreaterThan(0));
    expect(fake!.callsOf("connect_mqtt")).toEqual([]);
    expect(screen.getByText(log, { exact: false })).toBeTruthy();
    expect(button("■ Stop Poll")).toBeTruthy();
    expect(badges()).toContain("ONLINE");
    expect(badges()).toContain("CONNECTED");
    expect(notice()).toBe(
      `The page stopped at ${new Date(stoppedAt).toLocaleString()} and started again. ` +
        `What it was running goes on: logging to ${log}, MQTT publishing, 2 connected tables and polling.`,
    );
    // Reported once settled, so that a stop now would be taken up the same way.
    await waitFor(() => expect(fake!.callsOf("set_page_state").at(-1)).toEqual({ tables, running }));

    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(notice()).toBeNull();
  });

  it("a table that cannot connect again shows its error as a connect does; the other polls", async () => {
    setup(
      { tables: storeTables(), stoppedAt, running },
      {
        connect_tcp: (args) => {
          if ((args.config as { port: number }).port === 1503) throw "Connection refused (os error 111)";
          return null;
        },
      },
    );
    await waitFor(() => expect(portsRead()).toEqual(new Set([1502])));
    fireEvent.click(screen.getByText("Pump", { selector: ".tab-bar__name" }));
    expect(document.querySelector(".conn-panel__error")?.textContent).toBe("Connection refused (os error 111)");
    expect(document.querySelector(".conn-panel .status-badge")?.textContent).toBe("ERROR");
    await waitFor(() => expect(fake!.callsOf("set_page_state").at(-1)).toMatchObject({ running: { connected: [0], polling: true } }));
  });

  it("a save ends the notice", async () => {
    setup({ tables: storeTables(), stoppedAt, running: { connected: [], polling: false } }, {
      "plugin:dialog|save": () => "/tmp/p.json",
      save_project_file: () => null,
    });
    await waitFor(() => expect(notice()).toBe(`The page stopped at ${new Date(stoppedAt).toLocaleString()} and started again.`));
    await act(async () => fireEvent.click(button("Save Config")));
    expect(fake!.callsOf("save_project_file")).toHaveLength(1);
    expect(notice()).toBeNull();
  });
});

describe("a start after a stop whose stored tables are not the last ones", () => {
  it("resumes nothing: the back end's log is stopped and its MQTT session ended, and the notice says so", async () => {
    storeTables();
    setup({ dirty: true, tables: null, stoppedAt, running, log, mqtt });
    await waitFor(() => expect(fake!.callsOf("disconnect_mqtt")).toHaveLength(1));
    expect(fake!.callsOf("stop_csv_log")).toHaveLength(1);
    await waitFor(() => expect(notice()).not.toBeNull());
    expect(notice()).toBe(
      `The page stopped at ${new Date(stoppedAt).toLocaleString()} and started again. ` +
        "The tables kept in local storage were not the last ones the page had, so they were not used: " +
        "the tables shown are older and belong to no file. " +
        "Nothing was resumed: the CSV log was stopped and the MQTT connection was ended.",
    );
    expect(fake!.callsOf("connect_tcp")).toEqual([]);
    expect(fake!.callsOf("read_modbus")).toEqual([]);
    expect(badges().every((b) => b === "OFFLINE")).toBe(true);
    // What this page runs is reported from now on: nothing.
    await waitFor(() => expect(fake!.callsOf("set_page_state").at(-1)).toMatchObject({ running: { connected: [], polling: false } }));
  });
});

describe("what the page reports of itself", () => {
  it("waits for the back end's answer: a report before it would overwrite what the page before left", async () => {
    const tables = storeTables();
    let answer: (v: unknown) => void = () => {};
    setup({}, { get_project_state: () => new Promise((r) => (answer = r)) });
    await act(async () => {});
    expect(fake!.callsOf("get_project_state")).toHaveLength(1);
    expect(fake!.callsOf("set_page_state")).toEqual([]);
    await act(async () => answer({ dirty: false, path: null, tables, stoppedAt: null }));
    await waitFor(() => expect(fake!.callsOf("set_page_state")).toEqual([{ tables, running: { connected: [], polling: false } }]));
  });
});

describe("a load that is no start after a stop", () => {
  it("takes up nothing and says nothing, whatever the page before reported", async () => {
    const tables = storeTables();
    setup({ tables, stoppedAt: null, running, log, mqtt });
    await waitFor(() => expect(fake!.callsOf("set_page_state").length).toBeGreaterThan(0));
    expect(fake!.callsOf("connect_tcp")).toEqual([]);
    expect(fake!.callsOf("stop_csv_log")).toEqual([]);
    expect(fake!.callsOf("disconnect_mqtt")).toEqual([]);
    expect(notice()).toBeNull();
    expect(badges().every((b) => b === "OFFLINE")).toBe(true);
    expect(fake!.callsOf("set_page_state").at(-1)).toEqual({ tables, running: { connected: [], polling: false } });
  });
});

function button(name: string): HTMLButtonElement {
  return screen.getByRole("button", { name }) as HTMLButtonElement;
}
