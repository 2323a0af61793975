import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import type { ConnStatus, Connection, SerialConfig, TcpConfig } from "../types";
import ConnectionPanel, { type ConnectionPanelProps } from "./ConnectionPanel";
import type { PortNotice } from "./panelLogic";

const serial: SerialConfig = { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 };
const tcp: TcpConfig = { host: "127.0.0.1", port: 5020, timeout_ms: 1000 };

interface HarnessProps {
  mode?: Connection["mode"];
  serial?: Partial<SerialConfig>;
  tcp?: Partial<TcpConfig>;
  status?: ConnStatus;
  errorMsg?: string;
  notice?: PortNotice | null;
  spies?: Partial<ConnectionPanelProps>;
  serialSeen?: SerialConfig[];
}

/** Holds the connection as the frame would. */
function Harness(p: HarnessProps) {
  const [mode, setMode] = useState<Connection["mode"]>(p.mode ?? "rtu");
  const [s, setS] = useState<SerialConfig>({ ...serial, ...p.serial });
  const [t, setT] = useState<TcpConfig>({ ...tcp, ...p.tcp });
  return (
    <>
      <ConnectionPanel
        mode={mode}
        onModeChange={setMode}
        serialConfig={s}
        onSerialChange={(next) => {
          p.serialSeen?.push(next);
          setS(next);
        }}
        tcpConfig={t}
        onTcpChange={setT}
        status={p.status ?? "disconnected"}
        onConnect={() => {}}
        onDisconnect={() => {}}
        errorMsg={p.errorMsg ?? ""}
        notice={p.notice ?? null}
        onOpenScan={() => {}}
        {...p.spies}
      />
      <output data-testid="state">{JSON.stringify({ mode, port: s.port, host: t.host, tcpPort: t.port })}</output>
    </>
  );
}

const state = () => JSON.parse(screen.getByTestId("state").textContent!);
const group = (label: string) => screen.getByText(label, { selector: "label" }).parentElement!;

let fake: FakeBridge;
afterEach(() => fake?.restore());

async function mount(props: HarnessProps, ports: string[] | (() => never) = []) {
  fake = installFakeBridge({
    list_serial_ports: () => (typeof ports === "function" ? ports() : ports),
  });
  const view = render(<Harness {...props} />);
  await act(async () => {});
  return view;
}

describe("port list", () => {
  const cases: { name: string; port: string; mode: Connection["mode"]; ports: string[] | (() => never); want: string; items: string[] }[] = [
    { name: "a port not listed becomes the first", port: "COM7", mode: "rtu", ports: ["COM1", "COM4"], want: "COM1", items: ["COM1", "COM4"] },
    { name: "also for a TCP tab", port: "COM7", mode: "tcp", ports: ["COM1", "COM4"], want: "COM1", items: [] },
    { name: "a listed port stays", port: "COM4", mode: "rtu", ports: ["COM1", "COM4"], want: "COM4", items: ["COM1", "COM4"] },
    { name: "an empty list keeps the port", port: "COM7", mode: "rtu", ports: [], want: "COM7", items: ["— no ports —"] },
    {
      name: "a failed listing shows nothing and keeps the port",
      port: "COM7",
      mode: "rtu",
      ports: () => {
        throw "Failed to list ports: permission denied";
      },
      want: "COM7",
      items: ["— no ports —"],
    },
  ];
  it.each(cases)("$name", async ({ port, mode, ports, want, items }) => {
    await mount({ mode, serial: { port } }, ports);
    expect(fake.callsOf("list_serial_ports").length).toBeGreaterThanOrEqual(1);
    expect(state().port).toBe(want);
    expect(screen.queryByText(/Failed to list ports/)).toBeNull();
    if (mode === "rtu") {
      fireEvent.click(within(group("Port")).getAllByRole("button")[0]);
      expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(items);
    }
  });

  it("refresh asks again and applies the rule to the new list", async () => {
    const seen: SerialConfig[] = [];
    await mount({ serial: { port: "COM1", baud_rate: 19200 }, serialSeen: seen }, ["COM1"]);
    expect(seen).toEqual([]);
    const calls = fake.callsOf("list_serial_ports").length;
    fake.on("list_serial_ports", () => ["COM5", "COM6"]);
    await act(async () => {
      fireEvent.click(screen.getByTitle("Refresh ports"));
    });
    expect(fake.callsOf("list_serial_ports").length).toBe(calls + 1);
    expect(seen).toEqual([{ ...serial, port: "COM5", baud_rate: 19200 }]);
  });
});

describe("status", () => {
  const cases: { status: ConnStatus; badge: string; locked: boolean; main: string; mainDisabled: boolean }[] = [
    { status: "disconnected", badge: "OFFLINE", locked: false, main: "Connect", mainDisabled: false },
    { status: "connecting", badge: "...", locked: true, main: "Connecting...", mainDisabled: true },
    { status: "connected", badge: "ONLINE", locked: true, main: "Disconnect", mainDisabled: false },
    { status: "error", badge: "ERROR", locked: false, main: "Connect", mainDisabled: false },
  ];
  it.each(cases)("$status", async ({ status, badge, locked, main, mainDisabled }) => {
    for (const mode of ["rtu", "tcp"] as const) {
      const view = await mount({ mode, status, serial: { port: "COM1" } }, ["COM1"]);
      const b = document.querySelector(".status-badge")!;
      expect([b.textContent, b.className]).toEqual([badge, `status-badge status-badge--${status}`]);
      const fields = document.querySelector(".conn-panel__fields")!;
      const controls = [
        ...screen.getAllByRole("button", { name: /RTU Serial|TCP\/IP/ }),
        ...fields.querySelectorAll("input, button"),
        screen.getByRole("button", { name: "🔍 Scan" }),
      ] as (HTMLInputElement | HTMLButtonElement)[];
      expect(controls.length).toBeGreaterThan(4);
      for (const c of controls) expect(c.disabled).toBe(locked);
      const mainButton = screen.getByRole("button", { name: main }) as HTMLButtonElement;
      expect(mainButton.disabled).toBe(mainDisabled);
      view.unmount();
      fake.restore();
    }
  });

  it("connect needs a port in rtu mode and a host in tcp mode; a host of blanks counts", async () => {
    const cases: [HarnessProps, boolean, boolean][] = [
      [{ mode: "rtu", serial: { port: "" } }, true, true],
      [{ mode: "rtu", serial: { port: "COM1" } }, false, false],
      [{ mode: "tcp", tcp: { host: "" } }, true, false],
      [{ mode: "tcp", tcp: { host: "  " } }, false, false],
    ];
    for (const [props, connectDisabled, scanDisabled] of cases) {
      const view = await mount(props, []);
      expect((screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement).disabled).toBe(connectDisabled);
      expect((screen.getByRole("button", { name: "🔍 Scan" }) as HTMLButtonElement).disabled).toBe(scanDisabled);
      view.unmount();
      fake.restore();
    }
  });

  it("calls its handlers and shows the error text as it came", async () => {
    const spies = { onConnect: vi.fn(), onDisconnect: vi.fn(), onOpenScan: vi.fn() };
    const view = await mount({ mode: "tcp", status: "error", errorMsg: "Cannot connect to 127.0.0.1:1: refused", spies });
    expect(document.querySelector(".conn-panel__error")?.textContent).toBe("Cannot connect to 127.0.0.1:1: refused");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    fireEvent.click(screen.getByRole("button", { name: "🔍 Scan" }));
    expect([spies.onConnect.mock.calls.length, spies.onOpenScan.mock.calls.length]).toEqual([1, 1]);
    view.unmount();
    await mount({ mode: "tcp", status: "connected", spies });
    expect(document.querySelector(".conn-panel__error")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(spies.onDisconnect).toHaveBeenCalledTimes(1);
  });
});

describe("fields", () => {
  it("shows the fields of the mode and switches with the toggle; the host is stored untrimmed", async () => {
    await mount({ mode: "rtu", serial: { port: "COM1" } }, ["COM1"]);
    const labels = () => [...document.querySelectorAll(".conn-panel__fields label")].map((l) => l.textContent);
    expect(labels()).toEqual(["Port", "Baud Rate", "Timeout (ms)", "Data Bits", "Stop Bits", "Parity"]);
    expect(screen.getByRole("button", { name: "RTU Serial" }).className).toBe("mode-tab mode-tab--active");
    fireEvent.click(screen.getByRole("button", { name: "TCP/IP" }));
    expect(labels()).toEqual(["Host / IP Address", "Port", "Timeout (ms)"]);
    expect(screen.getByRole("button", { name: "TCP/IP" }).className).toBe("mode-tab mode-tab--active");
    const host = screen.getByPlaceholderText("192.168.1.1");
    fireEvent.change(host, { target: { value: " 127.0.0.5 " } });
    const port = within(group("Port")).getByRole("textbox");
    fireEvent.change(port, { target: { value: "70000" } });
    fireEvent.blur(port);
    expect(state()).toMatchObject({ mode: "tcp", host: " 127.0.0.5 ", tcpPort: 65535 });
  });

  it.each([
    [{ text: "COM3 is shared with \"B\".", warning: false }, "ⓘ COM3 is shared with \"B\".", "conn-panel__notice"],
    [{ text: "COM3 is also used by \"B\"", warning: true }, "⚠ COM3 is also used by \"B\"", "conn-panel__notice conn-panel__notice--warning"],
  ])("a notice %j", async (notice, text, className) => {
    await mount({ serial: { port: "COM3" }, notice }, ["COM3"]);
    const el = document.querySelector(".conn-panel__notice")!;
    expect([el.textContent, el.className]).toEqual([text, className]);
  });
});
