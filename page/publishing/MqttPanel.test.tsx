import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import type { MqttSettings } from "../types";
import MqttPanel from "./MqttPanel";
import type { BrokerStatus } from "./useMqtt";
import { defaultMqttSettings } from "./mqttSettings";

interface HostProps {
  connected?: boolean;
  connecting?: boolean;
  broker?: BrokerStatus;
  unpublished?: number;
  initial?: Partial<MqttSettings>;
}

function Host({ connected = false, connecting = false, broker = { accepted: true, error: null }, unpublished = 0, initial }: HostProps) {
  const [config, setConfig] = useState<MqttSettings>({ ...defaultMqttSettings(), host: "127.0.0.1", ...initial });
  return (
    <>
      <MqttPanel
        config={config}
        onChange={setConfig}
        connected={connected}
        connecting={connecting}
        error=""
        broker={broker}
        unpublished={unpublished}
        onConnect={() => {}}
        onDisconnect={() => {}}
      />
      <output data-testid="port">{config.port}</output>
    </>
  );
}

const open = () => fireEvent.click(screen.getByText("MQTT Publish", { exact: false }));

describe("MqttPanel", () => {
  it("starts collapsed and shows the state badge", () => {
    render(<Host connecting />);
    expect(screen.getByText("CONNECTING")).toBeTruthy();
    expect(screen.queryByText("Broker Host")).toBeNull();
    open();
    expect(screen.getByText("Broker Host")).toBeTruthy();
    expect(screen.getByText("▲")).toBeTruthy();
  });

  it.each([
    // [state, props, badge text, its class, its tooltip]
    ["offline", {}, "OFFLINE", "status-badge--disconnected", null],
    ["connecting", { connecting: true }, "CONNECTING", "status-badge--connecting", null],
    ["connected, the broker silent so far", { connected: true, broker: { accepted: false, error: null } }, "WAITING", "status-badge--connecting", "connecting…"],
    [
      "connected, the broker refusing",
      { connected: true, broker: { accepted: false, error: "Cannot connect to 127.0.0.1:1: Connection refused" } },
      "WAITING",
      "status-badge--connecting",
      "Cannot connect to 127.0.0.1:1: Connection refused",
    ],
    ["connected, the broker accepted", { connected: true }, "CONNECTED", "status-badge--connected", null],
  ] as const)("the collapsed badge when %s", (_label, props, text, cls, title) => {
    render(<Host {...props} />);
    const badge = document.querySelector(".mqtt-panel__title .status-badge")!;
    expect(badge.textContent).toBe(text);
    expect(badge.className).toBe(`status-badge ${cls}`);
    expect(badge.getAttribute("title")).toBe(title);
  });

  it.each([
    ["none", { connected: true, unpublished: 0 }, null],
    ["one", { connected: true, unpublished: 1 }, "1 readings not published while the broker was away"],
    ["many, the broker back", { connected: true, unpublished: 73 }, "73 readings not published while the broker was away"],
    ["many, the broker still away", { connected: true, unpublished: 73, broker: { accepted: false, error: "Connection lost: x" } }, "73 readings not published while the broker was away"],
    ["some, but offline", { unpublished: 5 }, null],
  ] as const)("counts the readings left unpublished: %s", (_label, props, line) => {
    render(<Host {...props} />);
    open();
    expect(document.querySelector(".mqtt-panel__hint--unpublished")?.textContent ?? null).toBe(line);
  });

  it("sets 8883 when TLS is ticked even over a typed port, and 1883 when unticked", () => {
    render(<Host initial={{ port: 1999 }} />);
    open();
    const box = screen.getByText("1883 default").querySelector("input")!;
    fireEvent.click(box);
    expect(screen.getByTestId("port").textContent).toBe("8883");
    fireEvent.click(screen.getByText("8883 default").querySelector("input")!);
    expect(screen.getByTestId("port").textContent).toBe("1883");
  });

  it("shows an emptied port field empty while the setting reads 0, then what is typed", () => {
    render(<Host />);
    open();
    const port = document.querySelector('input[type="number"]') as HTMLInputElement;
    fireEvent.change(port, { target: { value: "" } });
    expect(screen.getByTestId("port").textContent).toBe("0");
    expect(port.value).toBe("");
    fireEvent.change(port, { target: { value: "1884" } });
    expect(port.value).toBe("1884");
    expect(screen.getByTestId("port").textContent).toBe("1884");
    fireEvent.click(screen.getByText("1883 default").querySelector("input")!);
    expect(port.value).toBe("8883");
  });

  it("disables Connect without a host or topic and locks every field while connected, not while connecting", () => {
    const { unmount } = render(<Host initial={{ host: "" }} />);
    open();
    expect((screen.getByText("Connect") as HTMLButtonElement).disabled).toBe(true);
    unmount();
    render(<Host connecting />);
    open();
    expect((screen.getByText("Connecting…") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getAllByRole("textbox").every((i) => !(i as HTMLInputElement).disabled)).toBe(true);
  });

  it("shows Disconnect and the hint while connected, with every input disabled", () => {
    render(<Host connected />);
    open();
    expect(screen.getByText("Disconnect").className).toBe("btn-mqtt btn-mqtt--active");
    expect(screen.getByText("zelvorn/data").tagName).toBe("CODE");
    const inputs = document.querySelectorAll(".mqtt-panel__fields input");
    expect(inputs.length).toBe(8);
    inputs.forEach((i) => expect((i as HTMLInputElement).disabled).toBe(true));
  });
});
