import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import type { Connection, ModbusConfig } from "../types";
import ModbusSettingsPanel, { type ModbusSettingsPanelProps } from "./ModbusSettingsPanel";

const baseConfig: ModbusConfig = { slave_id: 1, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 };

const baseProps: Omit<ModbusSettingsPanelProps, "config" | "onChange"> = {
  mode: "rtu",
  polling: false,
  connectionStatus: "connected",
  canStartPoll: true,
  onStartPoll: () => {},
  onStopPoll: () => {},
  onReadOnce: () => {},
  txCount: 0,
  rxCount: 0,
  errorCount: 0,
  lastError: "",
  logging: false,
  logPath: null,
  logError: "",
  onStartLogging: () => {},
  onStopLogging: () => {},
  hasData: false,
};

/** Holds the config as the frame would, so commits show up in the fields. */
function Harness(props: Partial<ModbusSettingsPanelProps> & { initial?: Partial<ModbusConfig>; seen: ModbusConfig[] }) {
  const [config, setConfig] = useState<ModbusConfig>({ ...baseConfig, ...props.initial });
  return (
    <ModbusSettingsPanel
      {...baseProps}
      {...props}
      config={config}
      onChange={(c) => {
        props.seen.push(c);
        setConfig(c);
      }}
    />
  );
}

function fieldInput(label: string): HTMLInputElement {
  const group = screen.getByText(label, { selector: "label" }).parentElement!;
  return within(group).getByRole("textbox") as HTMLInputElement;
}

function commit(label: string, text: string) {
  const input = fieldInput(label);
  fireEvent.change(input, { target: { value: text } });
  fireEvent.blur(input);
  return input;
}

describe("field limits", () => {
  const cases: { label: string; mode: Connection["mode"]; fc?: number; text: string; member: keyof ModbusConfig; want: number }[] = [
    { label: "Slave ID", mode: "rtu", text: "300", member: "slave_id", want: 247 },
    { label: "Slave ID", mode: "tcp", text: "300", member: "slave_id", want: 255 },
    { label: "Slave ID", mode: "tcp", text: "0", member: "slave_id", want: 1 },
    { label: "Start Address", mode: "rtu", text: "0x10", member: "start_address", want: 16 },
    { label: "Start Address", mode: "rtu", text: "10H", member: "start_address", want: 16 },
    { label: "Start Address", mode: "rtu", text: "70000", member: "start_address", want: 65535 },
    { label: "Quantity", mode: "rtu", fc: 3, text: "2000", member: "quantity", want: 125 },
    { label: "Quantity", mode: "rtu", fc: 4, text: "126", member: "quantity", want: 125 },
    { label: "Quantity", mode: "rtu", fc: 1, text: "2000", member: "quantity", want: 2000 },
    { label: "Quantity", mode: "rtu", fc: 2, text: "2001", member: "quantity", want: 2000 },
    { label: "Poll Interval (ms)", mode: "rtu", text: "5000", member: "poll_interval_ms", want: 5000 },
    { label: "Poll Interval (ms)", mode: "rtu", text: "50", member: "poll_interval_ms", want: 100 },
    { label: "Poll Interval (ms)", mode: "rtu", text: "90000", member: "poll_interval_ms", want: 60000 },
  ];
  it.each(cases)("$label in $mode (FC$fc) typed $text gives $want", ({ label, mode, fc, text, member, want }) => {
    const seen: ModbusConfig[] = [];
    render(<Harness mode={mode} initial={fc ? { function_code: fc } : {}} seen={seen} />);
    const input = commit(label, text);
    expect(input.value).toBe(String(want));
    const last = seen[seen.length - 1];
    expect(last[member]).toBe(want);
    for (const c of seen) {
      expect(c.slave_id).toBeLessThanOrEqual(mode === "tcp" ? 255 : 247);
      expect(c.quantity).toBeLessThanOrEqual(c.function_code <= 2 ? 2000 : 125);
    }
    // Only the edited member changes.
    expect({ ...last, [member]: baseConfig[member] }).toEqual({ ...baseConfig, ...(fc ? { function_code: fc } : {}) });
  });

  it("choosing a function code cuts the quantity in the same change", () => {
    const seen: ModbusConfig[] = [];
    render(<Harness initial={{ function_code: 1, quantity: 2000 }} seen={seen} />);
    const group = screen.getByText("Function Code", { selector: "label" }).parentElement!;
    const trigger = within(group).getByRole("button");
    expect(trigger.textContent).toContain("FC01 — Read Coils");
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "FC03 — Read Holding Registers" }));
    expect(seen).toEqual([{ ...baseConfig, function_code: 3, quantity: 125 }]);
    expect(fieldInput("Quantity").value).toBe("125");
  });
});

describe("buttons", () => {
  const cases: {
    name: string;
    props: Partial<ModbusSettingsPanelProps>;
    readOnce: boolean;
    poll: "start enabled" | "start disabled" | "stop";
  }[] = [
    { name: "active tab connected", props: {}, readOnce: true, poll: "start enabled" },
    { name: "only another tab connected", props: { connectionStatus: "disconnected" }, readOnce: false, poll: "start enabled" },
    { name: "no tab connected", props: { connectionStatus: "error", canStartPoll: false }, readOnce: false, poll: "start disabled" },
    { name: "polling", props: { polling: true }, readOnce: false, poll: "stop" },
  ];
  it.each(cases)("$name", ({ props, readOnce, poll }) => {
    const handlers = { onReadOnce: vi.fn(), onStartPoll: vi.fn(), onStopPoll: vi.fn() };
    render(<Harness seen={[]} {...props} {...handlers} />);
    const read = screen.getByRole("button", { name: "Read Once" }) as HTMLButtonElement;
    expect(read.disabled).toBe(!readOnce);
    fireEvent.click(read);
    expect(handlers.onReadOnce).toHaveBeenCalledTimes(readOnce ? 1 : 0);
    if (poll === "stop") {
      expect(screen.queryByText("▶ Start Poll")).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "■ Stop Poll" }));
      expect(handlers.onStopPoll).toHaveBeenCalledTimes(1);
    } else {
      const start = screen.getByRole("button", { name: "▶ Start Poll" }) as HTMLButtonElement;
      expect(start.title).toBe("Poll every connected table");
      expect(start.disabled).toBe(poll === "start disabled");
      fireEvent.click(start);
      expect(handlers.onStartPoll).toHaveBeenCalledTimes(poll === "start enabled" ? 1 : 0);
    }
  });

  it("the log button waits for data and shows the file being written", () => {
    const onStartLogging = vi.fn();
    const { rerender } = render(<Harness seen={[]} onStartLogging={onStartLogging} />);
    let log = screen.getByRole("button", { name: "⏺ Log to CSV" }) as HTMLButtonElement;
    expect([log.disabled, log.title]).toEqual([true, "Read Once or Start Poll first"]);
    rerender(<Harness seen={[]} onStartLogging={onStartLogging} hasData />);
    log = screen.getByRole("button", { name: "⏺ Log to CSV" }) as HTMLButtonElement;
    expect([log.disabled, log.title]).toEqual([false, "Save each reading to a CSV file as it arrives"]);
    fireEvent.click(log);
    expect(onStartLogging).toHaveBeenCalledTimes(1);

    const path = "C:\\logs\\modbus-log-2024-05-01T10-20-30.csv";
    rerender(<Harness seen={[]} hasData logging logPath={path} logError="Cannot write file: disk full" />);
    const status = document.querySelector(".mb-config__log-status") as HTMLElement;
    expect(status.textContent).toBe("Logging to modbus-log-2024-05-01T10-20-30.csv");
    expect(status.title).toBe(path);
    expect(screen.getByRole("button", { name: "■ Stop Logging" }).className).toBe("btn-log btn-log--active");
    expect(document.querySelector(".mb-config__log-error")?.textContent).toBe("Cannot write file: disk full");
  });
});

describe("what it shows", () => {
  it("the tab name only when given, the counters, and a last error cut at 40 characters", () => {
    const long = "Modbus exception 2: Illegal data address!";
    expect(long.length).toBe(41);
    const { rerender } = render(<Harness seen={[]} txCount={12} rxCount={10} errorCount={2} lastError={long} />);
    expect(document.querySelector(".mb-config__tab-name")).toBeNull();
    const values = [...document.querySelectorAll(".stat__value")].map((e) => e.textContent);
    expect(values).toEqual(["12", "10", "2", long.slice(0, 40) + "…"]);
    expect((document.querySelector(".stat--error .stat__value") as HTMLElement).title).toBe(long);

    rerender(<Harness seen={[]} tabName="Boiler room" lastError={long.slice(0, 40)} />);
    expect(document.querySelector(".mb-config__tab-name")?.textContent).toBe("Boiler room");
    expect(document.querySelector(".stat--error .stat__value")?.textContent).toBe(long.slice(0, 40));

    rerender(<Harness seen={[]} lastError="" />);
    expect(document.querySelector(".stat--error")).toBeNull();
  });
});
