// The active tab's device connection: line or network settings, the serial
// port list, connect and disconnect, and the way into the scan dialog.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../bridge";
import type { ConnStatus, Connection, SerialConfig, TcpConfig } from "../types";
import Dropdown from "../workspace/Dropdown";
import NumberField from "../workspace/NumberField";
import { portAfterListing, standardBaudRates, type PortNotice } from "./panelLogic";
import "./panels.css";

export interface ConnectionPanelProps {
  mode: Connection["mode"];
  onModeChange: (mode: Connection["mode"]) => void;
  serialConfig: SerialConfig;
  onSerialChange: (serial: SerialConfig) => void;
  tcpConfig: TcpConfig;
  onTcpChange: (tcp: TcpConfig) => void;
  status: ConnStatus;
  onConnect: () => void;
  onDisconnect: () => void;
  errorMsg: string;
  notice: PortNotice | null;
  /** Opens the scan dialog, which applies its find through the frame. */
  onOpenScan: () => void;
  /** After a listing has been applied to the tab: the ports, or null when listing failed. */
  onPortsListed?: (ports: string[] | null) => void;
}

const badgeTexts: Record<ConnStatus, string> = {
  disconnected: "OFFLINE",
  connecting: "...",
  connected: "ONLINE",
  error: "ERROR",
};

const dataBitItems = [5, 6, 7, 8].map((n) => ({ value: n, label: String(n) }));
const stopBitItems = [1, 2].map((n) => ({ value: n, label: String(n) }));
const parityItems = ["None", "Odd", "Even"].map((p) => ({ value: p, label: p }));
const baudItems = standardBaudRates.map((b) => ({ value: b, label: String(b) }));

function Field({ label, full, children }: { label: string; full?: boolean; children: ReactNode }) {
  return (
    <div className={"field-group" + (full ? " field-group--full" : "")}>
      <label>{label}</label>
      {children}
    </div>
  );
}

export default function ConnectionPanel(props: ConnectionPanelProps) {
  const { mode, serialConfig, tcpConfig, status, errorMsg, notice } = props;
  const [ports, setPorts] = useState<string[]>([]);

  // The answer of a listing must be compared with the tab as it is then.
  const latest = useRef(props);
  latest.current = props;

  const refreshPorts = useCallback(async () => {
    let listed: string[];
    try {
      listed = await invoke<string[]>("list_serial_ports");
    } catch {
      setPorts([]);
      latest.current.onPortsListed?.(null);
      return;
    }
    const list = Array.isArray(listed) ? listed : [];
    setPorts(list);
    const { serialConfig: serial, onSerialChange, onPortsListed } = latest.current;
    const port = portAfterListing(serial.port, list);
    if (port !== serial.port) onSerialChange({ ...serial, port });
    onPortsListed?.(list);
  }, []);

  useEffect(() => {
    void refreshPorts();
  }, [refreshPorts]);

  const locked = status === "connecting" || status === "connected";
  const missingTarget = mode === "rtu" ? serialConfig.port === "" : tcpConfig.host === "";
  const setSerial = (change: Partial<SerialConfig>) => props.onSerialChange({ ...serialConfig, ...change });
  const setTcp = (change: Partial<TcpConfig>) => props.onTcpChange({ ...tcpConfig, ...change });

  const portItems =
    ports.length > 0 ? ports.map((p) => ({ value: p, label: p })) : [{ value: "", label: "— no ports —" }];

  return (
    <div className="conn-panel">
      <div className="conn-panel__title">
        <span>⚡ Connection</span>
        <span className={`status-badge status-badge--${status}`}>{badgeTexts[status]}</span>
      </div>

      <div className="conn-panel__mode-toggle">
        {(
          [
            ["rtu", "RTU Serial"],
            ["tcp", "TCP/IP"],
          ] as const
        ).map(([m, label]) => (
          <button
            key={m}
            type="button"
            className={"mode-tab" + (mode === m ? " mode-tab--active" : "")}
            disabled={locked}
            onClick={() => props.onModeChange(m)}
          >
            {label}
          </button>
        ))}
      </div>

      <div className="conn-panel__fields">
        {mode === "rtu" ? (
          <>
            <Field label="Port" full>
              <div className="conn-panel__port-row">
                <Dropdown
                  value={serialConfig.port}
                  items={portItems}
                  disabled={locked}
                  onChange={(v) => setSerial({ port: String(v) })}
                />
                <button
                  type="button"
                  className="btn-refresh"
                  title="Refresh ports"
                  disabled={locked}
                  onClick={() => void refreshPorts()}
                >
                  ↺
                </button>
              </div>
            </Field>
            <Field label="Baud Rate">
              <Dropdown
                value={serialConfig.baud_rate}
                items={baudItems}
                disabled={locked}
                onChange={(v) => setSerial({ baud_rate: Number(v) })}
              />
            </Field>
            <Field label="Timeout (ms)">
              <NumberField
                value={serialConfig.timeout_ms}
                min={100}
                max={10000}
                disabled={locked}
                onChange={(v) => setSerial({ timeout_ms: v })}
              />
            </Field>
            <Field label="Data Bits">
              <Dropdown
                value={serialConfig.data_bits}
                items={dataBitItems}
                disabled={locked}
                onChange={(v) => setSerial({ data_bits: Number(v) })}
              />
            </Field>
            <Field label="Stop Bits">
              <Dropdown
                value={serialConfig.stop_bits}
                items={stopBitItems}
                disabled={locked}
                onChange={(v) => setSerial({ stop_bits: Number(v) })}
              />
            </Field>
            <Field label="Parity" full>
              <Dropdown
                value={serialConfig.parity}
                items={parityItems}
                disabled={locked}
                onChange={(v) => setSerial({ parity: String(v) })}
              />
            </Field>
          </>
        ) : (
          <>
            <Field label="Host / IP Address" full>
              <input
                type="text"
                placeholder="192.168.1.1"
                value={tcpConfig.host}
                disabled={locked}
                onChange={(e) => setTcp({ host: e.target.value })}
              />
            </Field>
            <Field label="Port">
              <NumberField
                value={tcpConfig.port}
                min={1}
                max={65535}
                disabled={locked}
                onChange={(v) => setTcp({ port: v })}
              />
            </Field>
            <Field label="Timeout (ms)">
              <NumberField
                value={tcpConfig.timeout_ms}
                min={100}
                max={10000}
                disabled={locked}
                onChange={(v) => setTcp({ timeout_ms: v })}
              />
            </Field>
          </>
        )}
      </div>

      {notice && (
        <div className={"conn-panel__notice" + (notice.warning ? " conn-panel__notice--warning" : "")}>
          {(notice.warning ? "⚠ " : "ⓘ ") + notice.text}
        </div>
      )}

      {errorMsg !== "" && <div className="conn-panel__error">{errorMsg}</div>}

      <div className="conn-panel__actions">
        {status === "connected" ? (
          <button type="button" className="btn-disconnect" onClick={props.onDisconnect}>
            Disconnect
          </button>
        ) : (
          <button
            type="button"
            className="btn-connect"
            disabled={status === "connecting" || missingTarget}
            onClick={props.onConnect}
          >
            {status === "connecting" ? "Connecting..." : "Connect"}
          </button>
        )}
        <button
          type="button"
          className="btn-scan"
          title="Scan for devices"
          disabled={locked || (mode === "rtu" && serialConfig.port === "")}
          onClick={props.onOpenScan}
        >
          🔍 Scan
        </button>
      </div>
    </div>
  );
}
