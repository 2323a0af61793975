import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import type { ConnStatus, Connection, WriteResult } from "../types";
import WritePanel from "./WritePanel";

const connection: Connection = {
  mode: "tcp",
  serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
  tcp: { host: "127.0.0.1", port: 5020, timeout_ms: 1000 },
};

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge({ write_modbus: (): WriteResult => ({ success: true, error: null, timestamp: 1 }) });
});
afterEach(() => {
  fake.restore();
  vi.useRealTimers();
});

const group = (label: RegExp) => screen.getByText(label, { selector: "label" }).parentElement!;
const sendButton = () => document.querySelector(".btn-write") as HTMLButtonElement;

function pickCode(label: string) {
  fireEvent.click(within(group(/^Function Code$/)).getByRole("button"));
  fireEvent.click(screen.getByRole("option", { name: label }));
}

function typeValue(text: string) {
  fireEvent.change(document.querySelector(".value-input")!, { target: { value: text } });
}

async function press() {
  await act(async () => {
    fireEvent.click(sendButton());
  });
}

function mount(status: ConnStatus = "connected", slaveId = 7) {
  return render(<WritePanel connection={connection} slaveId={slaveId} connectionStatus={status} />);
}

describe("what is sent", () => {
  const cases: { code: string; fc: number; text: string; values: number[] | null }[] = [
    { code: "FC06 — Write Single Register", fc: 6, text: "abc", values: [0] },
    { code: "FC06 — Write Single Register", fc: 6, text: "12abc", values: [12] },
    { code: "FC06 — Write Single Register", fc: 6, text: "0x10", values: [0] },
    { code: "FC05 — Write Single Coil", fc: 5, text: "2", values: [2] },
    { code: "FC16 — Write Multiple Registers", fc: 16, text: "100, 200,,300 ", values: [100, 200, 300] },
    { code: "FC15 — Write Multiple Coils", fc: 15, text: "1 0 1", values: [1, 0, 1] },
    { code: "FC16 — Write Multiple Registers", fc: 16, text: "a b", values: null },
  ];
  it.each(cases)("$code with $text", async ({ code, fc, text, values }) => {
    mount();
    pickCode(code);
    const address = within(group(/^Address$/)).getByRole("textbox");
    fireEvent.change(address, { target: { value: "0x20" } });
    fireEvent.blur(address);
    typeValue(text);
    await press();
    if (values === null) {
      expect(fake.callsOf("write_modbus")).toEqual([]);
      expect(sendButton().textContent).toBe("Send Write");
      expect(sendButton().className).toBe("btn-write btn-write--idle");
      return;
    }
    expect(fake.callsOf("write_modbus")).toEqual([
      { connection, request: { slave_id: 7, function_code: fc, address: 32, values } },
    ]);
  });

  it("labels and hints follow the function code", () => {
    mount();
    const hints: [string, string, string][] = [
      ["FC05 — Write Single Coil", "Value", "0 atau 1"],
      ["FC06 — Write Single Register", "Value", "0 – 65535"],
      ["FC15 — Write Multiple Coils", "Values", "0 1 0 1 (spasi/koma)"],
      ["FC16 — Write Multiple Registers", "Values", "100 200 300 (spasi/koma)"],
    ];
    for (const [code, label, placeholder] of hints) {
      pickCode(code);
      expect(document.querySelector(".write-panel__fields .field-group--full label")?.textContent).toBe(label);
      expect((document.querySelector(".value-input") as HTMLInputElement).placeholder).toBe(placeholder);
    }
  });
});

describe("write state", () => {
  it("a success shows for 2 s and is counted; the count shows from the first write", async () => {
    vi.useFakeTimers();
    mount();
    expect(document.querySelector(".write-count")).toBeNull();
    await press();
    expect(sendButton().textContent).toBe("✓ Success");
    expect(sendButton().className).toBe("btn-write btn-write--ok");
    expect(document.querySelector(".write-count")?.textContent).toBe("1 writes");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(sendButton().textContent).toBe("✓ Success");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(sendButton().textContent).toBe("Send Write");
    await press();
    expect(document.querySelector(".write-count")?.textContent).toBe("2 writes");
  });

  it("is sending until the answer and cannot be pressed twice", async () => {
    let answer!: (r: WriteResult) => void;
    fake.on("write_modbus", () => new Promise<WriteResult>((r) => (answer = r)));
    mount();
    await press();
    expect([sendButton().textContent, sendButton().className, sendButton().disabled]).toEqual([
      "Sending…",
      "btn-write btn-write--sending",
      true,
    ]);
    await press();
    expect(fake.callsOf("write_modbus").length).toBe(1);
    await act(async () => answer({ success: true, error: null, timestamp: 1 }));
    expect(sendButton().textContent).toBe("✓ Success");
  });

  const failures: { name: string; handler: () => unknown; text: string }[] = [
    { name: "an in-band failure with its text", handler: () => ({ success: false, error: "Modbus exception: Illegal data address", timestamp: 1 }), text: "Modbus exception: Illegal data address" },
    { name: "an in-band failure without a text", handler: () => ({ success: false, error: null, timestamp: 1 }), text: "Unknown error" },
    {
      name: "a rejected call",
      handler: () => Promise.reject("Failed to read argument 'request' of write_modbus: value out of range"),
      text: "Failed to read argument 'request' of write_modbus: value out of range",
    },
  ];
  it.each(failures)("$name", async ({ handler, text }) => {
    fake.on("write_modbus", handler);
    mount();
    typeValue("70000");
    await press();
    expect(document.querySelector(".write-panel__error")?.textContent).toBe(text);
    expect([sendButton().textContent, sendButton().className, sendButton().disabled]).toEqual([
      "Send Write",
      "btn-write btn-write--error",
      false,
    ]);
    expect(document.querySelector(".write-count")).toBeNull();
    // Editing keeps the error; the next send clears it.
    typeValue("5");
    pickCode("FC16 — Write Multiple Registers");
    expect(document.querySelector(".write-panel__error")?.textContent).toBe(text);
    fake.on("write_modbus", () => ({ success: true, error: null, timestamp: 2 }));
    await press();
    expect(document.querySelector(".write-panel__error")).toBeNull();
  });

  it.each(["disconnected", "connecting", "error"] as ConnStatus[])("is disabled while the active tab is %s", (status) => {
    mount(status);
    expect(sendButton().disabled).toBe(true);
  });

  it("keeps its settings and count when the active tab changes", async () => {
    const { rerender } = mount("connected", 7);
    pickCode("FC16 — Write Multiple Registers");
    typeValue("1 2");
    await press();
    const other: Connection = { ...connection, tcp: { ...connection.tcp, port: 5021 } };
    rerender(<WritePanel connection={other} slaveId={9} connectionStatus="connected" />);
    expect((document.querySelector(".value-input") as HTMLInputElement).value).toBe("1 2");
    expect(document.querySelector(".write-count")?.textContent).toBe("1 writes");
    await press();
    expect(fake.callsOf("write_modbus")[1]).toEqual({
      connection: other,
      request: { slave_id: 9, function_code: 16, address: 0, values: [1, 2] },
    });
  });
});
