import { useEffect, useState } from "react";
import type { MqttSettings } from "../types";
import type { BrokerStatus } from "./useMqtt";
import Dropdown from "../workspace/Dropdown";
import "./mqttPanel.css";

export interface MqttPanelProps {
  config: MqttSettings;
  onChange: (s: MqttSettings) => void;
  connected: boolean;
  connecting: boolean;
  error: string;
  /** Whether the broker has taken the session, and why not; shown while connected. */
  broker: BrokerStatus;
  /** Readings that were not published while publishes waited on the broker. */
  unpublished: number;
  onConnect: () => void;
  onDisconnect: () => void;
  /** The password field was entered (true) or left (false). */
  onPasswordEdit?: (editing: boolean) => void;
}

const qosItems = [
  { value: 0, label: "0 — At most once" },
  { value: 1, label: "1 — At least once" },
  { value: 2, label: "2 — Exactly once" },
];

export default function MqttPanel({
  config,
  onChange,
  connected,
  connecting,
  error,
  broker,
  unpublished,
  onConnect,
  onDisconnect,
  onPasswordEdit,
}: MqttPanelProps) {
  const [expanded, setExpanded] = useState(false);
  // The port as typed: an emptied field shows empty while the setting reads 0.
  const [portText, setPortText] = useState(String(config.port));
  useEffect(() => {
    setPortText((text) => ((text === "" ? 0 : Number(text)) === config.port ? text : String(config.port)));
  }, [config.port]);
  const set = <K extends keyof MqttSettings>(key: K, value: MqttSettings[K]) => onChange({ ...config, [key]: value });
  const locked = connected;

  const waitingFor = broker.error ?? "connecting…";
  // Connected is the page's own flag; until the broker has accepted, the badge says so.
  const badge = connected
    ? broker.accepted
      ? { cls: "status-badge--connected", text: "CONNECTED" }
      : { cls: "status-badge--connecting", text: "WAITING", title: waitingFor }
    : connecting
      ? { cls: "status-badge--connecting", text: "CONNECTING" }
      : { cls: "status-badge--disconnected", text: "OFFLINE" };

  return (
    <div className="mqtt-panel">
      <div className="mqtt-panel__title" onClick={() => setExpanded((e) => !e)}>
        <span className="icon">⇅</span> MQTT Publish
        <span className={`status-badge ${badge.cls}`} title={badge.title}>
          {badge.text}
        </span>
        <span className="mqtt-panel__toggle">{expanded ? "▲" : "▼"}</span>
      </div>
      {expanded && (
        <>
          <div className="mqtt-panel__fields">
            <div className="field-group field-group--full">
              <label>Broker Host</label>
              <input
                type="text"
                value={config.host}
                placeholder="test.mosquitto.org"
                disabled={locked}
                onChange={(e) => set("host", e.target.value)}
              />
            </div>
            <div className="field-group">
              <label>Port</label>
              <input
                type="number"
                value={portText}
                disabled={locked}
                onChange={(e) => {
                  setPortText(e.target.value);
                  set("port", e.target.value === "" ? 0 : Number(e.target.value));
                }}
              />
            </div>
            <div className="field-group">
              <label>Use TLS</label>
              <label className="mqtt-checkbox">
                <input
                  type="checkbox"
                  checked={config.useTls}
                  disabled={locked}
                  onChange={(e) => onChange({ ...config, useTls: e.target.checked, port: e.target.checked ? 8883 : 1883 })}
                />
                {config.useTls ? "8883" : "1883"} default
              </label>
            </div>
            <div className="field-group field-group--full">
              <label>Client ID</label>
              <input type="text" value={config.clientId} disabled={locked} onChange={(e) => set("clientId", e.target.value)} />
            </div>
            <div className="field-group">
              <label>Username (optional)</label>
              <input type="text" value={config.username} disabled={locked} onChange={(e) => set("username", e.target.value)} />
            </div>
            <div className="field-group">
              <label>Password (optional)</label>
              <input
                type="password"
                value={config.password}
                disabled={locked}
                autoComplete="off"
                onFocus={() => onPasswordEdit?.(true)}
                onBlur={() => onPasswordEdit?.(false)}
                onChange={(e) => set("password", e.target.value)}
              />
            </div>
            <div className="field-group field-group--full">
              <label>Publish Topic</label>
              <input
                type="text"
                value={config.topic}
                placeholder="zelvorn/data"
                disabled={locked}
                onChange={(e) => set("topic", e.target.value)}
              />
            </div>
            <div className="field-group">
              <label>QoS</label>
              <Dropdown value={config.qos} items={qosItems} disabled={locked} onChange={(v) => set("qos", Number(v))} />
            </div>
            <div className="field-group">
              <label>Retain</label>
              <label className="mqtt-checkbox">
                <input type="checkbox" checked={config.retain} disabled={locked} onChange={(e) => set("retain", e.target.checked)} />
                Keep last message on broker
              </label>
            </div>
          </div>
          {error && <div className="mqtt-panel__error">{error}</div>}
          {connected ? (
            <button type="button" className="btn-mqtt btn-mqtt--active" onClick={onDisconnect}>
              Disconnect
            </button>
          ) : (
            <button
              type="button"
              className="btn-mqtt"
              disabled={connecting || config.host === "" || config.topic === ""}
              onClick={onConnect}
            >
              {connecting ? "Connecting…" : "Connect"}
            </button>
          )}
          {connected &&
            (broker.accepted ? (
              <div className="mqtt-panel__hint">
                Publishing one JSON message per poll to <code>{config.topic}</code>.
              </div>
            ) : (
              <div className="mqtt-panel__hint">Waiting for the broker: {waitingFor}</div>
            ))}
          {connected && unpublished > 0 && (
            <div className="mqtt-panel__hint mqtt-panel__hint--unpublished">
              {unpublished} readings not published while the broker was away
            </div>
          )}
        </>
      )}
    </div>
  );
}
