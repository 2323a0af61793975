import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import type { ModbusConfig, SerialConfig, TcpConfig } from "../types";
import ScanDialog from "./ScanDialog";
import type { ScanMode, ScanSelection } from "./scanLogic";
import { ScanRunner } from "./scanRunner";

const serial: SerialConfig = { port: "/dev/ttyS9", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 };
const modbus: ModbusConfig = { slave_id: 3, function_code: 3, start_address: 100, quantity: 10, poll_interval_ms: 1000 };

let fake: FakeBridge;

/** Scan commands answer only when the test says so. */
function scanBackEnd() {
  const calls: { cmd: string; channel: number; finish: () => void; fail: (t: string) => void }[] = [];
  const scan = (cmd: string) => (args: Record<string, unknown>) =>
    new Promise((resolve, reject) => {
      calls.push({
        cmd,
        channel: (args.onEvent as { __channel__: number }).__channel__,
        finish: () => resolve(null),
        fail: reject,
      });
    });
  fake = installFakeBridge({
    scan_tcp_hosts: scan("scan_tcp_hosts"),
    scan_lan_hosts: scan("scan_lan_hosts"),
    scan_serial_slaves: scan("scan_serial_slaves"),
    scan_baud_rates: scan("scan_baud_rates"),
    cancel_scan: () => null,
  });
  return calls;
}

function open(mode: ScanMode, host = "127.0.0.1", tab: Partial<ModbusConfig> = {}, runner = new ScanRunner()) {
  const onApply = vi.fn<(s: ScanSelection) => void>();
  const onClose = vi.fn();
  const view = render(
    <ScanDialog
      mode={mode}
      serialConfig={serial}
      tcpConfig={{ host, port: 5020, timeout_ms: 1000 } as TcpConfig}
      modbusConfig={{ ...modbus, ...tab }}
      onApply={onApply}
      onClose={onClose}
      runner={runner}
    />,
  );
  return { onApply, onClose, view };
}

function field(label: string): HTMLInputElement {
  const l = screen.getByText(label, { selector: "label" });
  return l.parentElement!.querySelector("input, button") as HTMLInputElement;
}

function typeInto(label: string, text: string) {
  const input = field(label);
  fireEvent.change(input, { target: { value: text } });
  fireEvent.blur(input);
}

const flush = () => act(async () => {});
const send = (channel: number, message: unknown) => act(async () => fake.sendToChannel(channel, message));
const start = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Start Scan" })));

afterEach(() => {
  fake?.restore();
  vi.restoreAllMocks();
});

describe("ScanDialog checks", () => {
  it.each(["192.168.1", "plc.local"])("refuses a tcp tab whose host is %j, for both kinds", async (host) => {
    const calls = scanBackEnd();
    open("tcp", host);
    expect(field("Subnet Base").value).toBe("invalid host");
    await start();
    expect(screen.getByText("Host is not a valid IPv4 address, e.g. 192.168.1.1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "LAN Scan" }));
    await start();
    expect(screen.getByText("Host is not a valid IPv4 address, e.g. 192.168.1.1")).toBeTruthy();
    expect(calls).toHaveLength(0);
  });

  it("opens with the tab's range and refuses a reversed one, except for the LAN scan", async () => {
    const calls = scanBackEnd();
    open("tcp", "127.0.0.300");
    expect(field("Subnet Base").value).toBe("127.0.0.x");
    expect([field("Start Address").value, field("End Address").value]).toEqual(["100", "109"]);
    typeInto("Start Address", "20");
    typeInto("End Address", "0xA");
    await start();
    expect(screen.getByText("Start Address must be ≤ End Address")).toBeTruthy();
    expect(calls).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "LAN Scan" }));
    expect(screen.queryByText("Start Address", { selector: "label" })).toBeNull();
    await start();
    expect(calls.map((c) => c.cmd)).toEqual(["scan_lan_hosts"]);
    expect(screen.queryByText("Start Address must be ≤ End Address")).toBeNull();
  });

  it.each<[ScanMode, string, string]>([
    ["tcp", "Start Host", "Invalid host range"],
    ["rtu", "Start Slave ID", "Invalid slave ID range"],
  ])("shows the back end's failure text unchanged (%s)", async (mode, _f, text) => {
    const calls = scanBackEnd();
    open(mode);
    await start();
    await act(async () => calls[0].fail(text));
    expect(document.querySelector(".scan-dialog__error")!.textContent).toBe(text);
    expect(screen.getByRole("button", { name: "Start Scan" })).toBeTruthy();
  });

  it("sends the tab's TCP port and slave id for the Modbus host scan, with the chosen function code", async () => {
    const calls = scanBackEnd();
    open("tcp", "127.0.0.1");
    fireEvent.click(field("Function Code"));
    fireEvent.click(screen.getByRole("option", { name: "FC01 — Read Coils" }));
    typeInto("End Host", "20");
    await start();
    const args = fake.callsOf("scan_tcp_hosts")[0];
    expect(args).toEqual({
      baseA: 127,
      baseB: 0,
      baseC: 0,
      startHost: 1,
      endHost: 20,
      port: 5020,
      slaveId: 3,
      functionCode: 1,
      startAddress: 100,
      endAddress: 109,
      timeoutMs: 300,
      onEvent: { __channel__: calls[0].channel },
    });
  });
});

describe("ScanDialog scanning", () => {
  it("shows progress and finds as they arrive and ends on done before the call answers", async () => {
    const calls = scanBackEnd();
    open("tcp");
    await start();
    expect(screen.getByText("Scanning…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Modbus Scan" })).toHaveProperty("disabled", true);
    expect(field("Timeout (ms)").disabled).toBe(true);
    const ch = calls[0].channel;
    const fill = () => (document.querySelector(".scan-dialog__progress-fill") as HTMLElement).style.width;
    expect(fill()).toBe("0%");
    await send(ch, { kind: "progress", checked: 1, total: 3 });
    expect(fill()).toBe("33%");
    expect(document.querySelector(".scan-dialog__progress")!.textContent).toBe("1 / 3");
    await send(ch, { kind: "hit", id: "127.0.0.2", address: 100, data: [42] });
    await send(ch, { kind: "progress", checked: 2, total: 3 });
    expect(fill()).toBe("67%");
    const row = document.querySelector(".scan-dialog__result-row")!;
    expect(row.querySelector(".scan-dialog__result-id")!.textContent).toBe("127.0.0.2");
    expect(row.querySelector(".scan-dialog__result-data")!.textContent).toBe("@100: [42]");
    await send(ch, { kind: "progress", checked: 3, total: 3 });
    await send(ch, { kind: "done" });
    expect(screen.getByRole("button", { name: "Start Scan" })).toBeTruthy();
    expect(document.querySelector(".scan-dialog__progress")!.textContent).toBe("3 / 3");
    await act(async () => calls[0].finish());
    expect(document.querySelectorAll(".scan-dialog__result-row")).toHaveLength(1);
  });

  it("ends with the empty text when nothing was found and the call answers", async () => {
    const calls = scanBackEnd();
    open("rtu");
    await start();
    await act(async () => calls[0].finish());
    expect(screen.getByText("No devices found yet")).toBeTruthy();
  });

  it("Stop calls cancel_scan and leaves the rest to the done event", async () => {
    const calls = scanBackEnd();
    open("tcp");
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Stop" })));
    expect(fake.callsOf("cancel_scan")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    await send(calls[0].channel, { kind: "progress", checked: 254, total: 254 });
    await send(calls[0].channel, { kind: "done" });
    expect(screen.getByRole("button", { name: "Start Scan" })).toBeTruthy();
  });

  it("a new scan waits for the old call's answer, uses a new channel and ignores the old scan's late messages", async () => {
    const calls = scanBackEnd();
    open("tcp");
    await start();
    await send(calls[0].channel, { kind: "done" });
    // Its own scan has ended but not yet answered: nothing to wait for is shown, and no second scan starts.
    expect(screen.getByRole("button", { name: "Start Scan" })).toHaveProperty("disabled", true);
    expect(document.querySelector(".scan-dialog__waiting")).toBeNull();
    await start();
    expect(calls).toHaveLength(1);
    await act(async () => calls[0].finish());
    await start();
    expect(calls).toHaveLength(2);
    expect(calls[1].channel).not.toBe(calls[0].channel);
    await send(calls[0].channel, { kind: "hit", id: "127.0.0.9", address: 0, data: [1] });
    // Still the second scan's state: running, no find, no error.
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    expect(document.querySelectorAll(".scan-dialog__result-row")).toHaveLength(0);
    expect(document.querySelector(".scan-dialog__error")).toBeNull();
    await send(calls[1].channel, { kind: "hit", id: "127.0.0.5", address: 0, data: [1] });
    expect(document.querySelector(".scan-dialog__result-id")!.textContent).toBe("127.0.0.5");
  });
});

describe("ScanDialog Use", () => {
  it.each<[string, ScanMode, string | null, unknown, ScanSelection, string]>([
    [
      "slave",
      "rtu",
      null,
      { kind: "hit", id: "7", address: 101, data: [42] },
      { kind: "slave", slaveId: 7, functionCode: 3, address: 101 },
      "Slave 7",
    ],
    [
      "baud",
      "rtu",
      "Find Baud Rate",
      { kind: "hit", id: "19200", address: 100, data: [1] },
      { kind: "baud", baudRate: 19200, slaveId: 5, functionCode: 3, address: 100 },
      "19200 baud",
    ],
    [
      "host",
      "tcp",
      null,
      { kind: "hit", id: "127.0.0.7", address: 102, data: [9] },
      { kind: "host", host: "127.0.0.7", functionCode: 3, address: 102 },
      "127.0.0.7",
    ],
    [
      "lan",
      "tcp",
      "LAN Scan",
      { kind: "lan_hit", id: "127.0.0.4", ports: [80, 8080] },
      { kind: "lan", host: "127.0.0.4" },
      "127.0.0.4",
    ],
  ])("applies a %s find, stops the running scan and closes", async (_k, mode, kind, event, selection, label) => {
    const calls = scanBackEnd();
    const { onApply, onClose } = open(mode, "127.0.0.1", { slave_id: 1 });
    if (kind) fireEvent.click(screen.getByRole("button", { name: kind }));
    if (kind === "Find Baud Rate") typeInto("Slave ID", "5");
    await start();
    await send(calls[0].channel, event);
    expect(document.querySelector(".scan-dialog__result-id")!.textContent).toBe(label);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Use" })));
    expect(onApply.mock.calls).toEqual([[selection]]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(fake.callsOf("cancel_scan")).toHaveLength(1);
  });
});

describe("ScanDialog finds after a change of kind", () => {
  it("keeps a slave-id find a slave id when the baud-rate kind is chosen afterwards", async () => {
    const calls = scanBackEnd();
    const { onApply } = open("rtu");
    await start();
    await send(calls[0].channel, { kind: "hit", id: "7", address: 100, data: [1] });
    await send(calls[0].channel, { kind: "done" });
    await act(async () => calls[0].finish());
    fireEvent.click(screen.getByRole("button", { name: "Find Baud Rate" }));
    expect(document.querySelector(".scan-dialog__result-id")!.textContent).toBe("Slave 7");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Use" })));
    expect(onApply.mock.calls).toEqual([[{ kind: "slave", slaveId: 7, functionCode: 3, address: 100 }]]);
  });
});

describe("ScanDialog closing", () => {
  it("closes only when press and click both land on the overlay", async () => {
    scanBackEnd();
    const { onClose } = open("tcp");
    const overlay = document.querySelector(".scan-dialog__overlay")!;
    const box = document.querySelector(".scan-dialog")!;
    fireEvent.mouseDown(box);
    fireEvent.click(overlay);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(overlay);
    fireEvent.click(box);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(overlay);
    fireEvent.click(overlay);
    expect(onClose).toHaveBeenCalledTimes(1);
    // Not scanning: nothing to cancel.
    expect(fake.callsOf("cancel_scan")).toHaveLength(0);
  });

  it("✕ during a scan cancels it once, and the closed dialog's channel drops later messages", async () => {
    const calls = scanBackEnd();
    const close = vi.spyOn(Channel.prototype, "close");
    const { onClose, view } = open("tcp");
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close" })));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    expect(fake.callsOf("cancel_scan")).toHaveLength(1);
    expect(close.mock.contexts.some((c) => (c as Channel<unknown>).id === calls[0].channel)).toBe(true);
    await send(calls[0].channel, { kind: "hit", id: "127.0.0.2", address: 0, data: [1] });
    await act(async () => calls[0].finish());
  });

  it("removal while scanning cancels the scan", async () => {
    scanBackEnd();
    const { view } = open("rtu");
    await start();
    view.unmount();
    await flush();
    expect(fake.callsOf("cancel_scan")).toHaveLength(1);
  });

  it.each<[ScanMode, string, string]>([
    ["rtu", "scan_serial_slaves", "Start Slave ID"],
    ["tcp", "scan_tcp_hosts", "Start Host"],
  ])(
    "reopened while the closed %s scan stops: Stopping the previous scan… and Start disabled until its call answers",
    async (mode, cmd, fieldLabel) => {
      const calls = scanBackEnd();
      const runner = new ScanRunner();
      const first = open(mode, "127.0.0.1", {}, runner);
      await start();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close" })));
      first.view.unmount();
      expect(fake.callsOf("cancel_scan")).toHaveLength(1);

      open(mode, "127.0.0.1", {}, runner);
      expect(document.querySelector(".scan-dialog__waiting")!.textContent).toBe("Stopping the previous scan…");
      expect(screen.getByRole("button", { name: "Start Scan" })).toHaveProperty("disabled", true);
      // The next scan can be set up meanwhile; it does not start.
      expect(field(fieldLabel).disabled).toBe(false);
      await start();
      expect(fake.callsOf(cmd)).toHaveLength(1);
      // The closed scan's messages reach nobody.
      await send(calls[0].channel, { kind: "hit", id: "9", address: 0, data: [1] });
      expect(document.querySelectorAll(".scan-dialog__result-row")).toHaveLength(0);

      await act(async () => calls[0].finish());
      expect(document.querySelector(".scan-dialog__waiting")).toBeNull();
      await start();
      expect(fake.callsOf(cmd)).toHaveLength(2);
      expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
      expect(fake.callsOf("cancel_scan")).toHaveLength(1);
    },
  );

  it("a dialog that goes while another one scans leaves that scan its finds and progress", async () => {
    const calls = scanBackEnd();
    const runner = new ScanRunner();
    const old = open("tcp", "127.0.0.1", {}, runner);
    const current = open("tcp", "127.0.0.1", {}, runner);
    await act(async () => fireEvent.click(within(current.view.container).getByRole("button", { name: "Start Scan" })));
    old.view.unmount();
    await send(calls[0].channel, { kind: "progress", checked: 1, total: 2 });
    await send(calls[0].channel, { kind: "hit", id: "127.0.0.2", address: 100, data: [42] });
    const shown = current.view.container;
    expect(shown.querySelector(".scan-dialog__progress")!.textContent).toBe("1 / 2");
    expect(shown.querySelectorAll(".scan-dialog__result-row")).toHaveLength(1);
    expect(fake.callsOf("cancel_scan")).toHaveLength(0);
  });

  it("a closed scan that fails still frees the way, and its failure shows nowhere", async () => {
    const calls = scanBackEnd();
    const runner = new ScanRunner();
    const first = open("rtu", "127.0.0.1", {}, runner);
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Close" })));
    first.view.unmount();
    open("rtu", "127.0.0.1", {}, runner);
    await act(async () => calls[0].fail("Serial open error: Device or resource busy"));
    expect(document.querySelector(".scan-dialog__error")).toBeNull();
    expect(screen.getByRole("button", { name: "Start Scan" })).toHaveProperty("disabled", false);
  });
});
