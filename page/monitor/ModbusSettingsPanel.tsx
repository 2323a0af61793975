// The active tab's read settings, the read and poll buttons, the CSV logging
// controls (their behaviour comes in through props) and the tab's counters.
import type { ConnStatus, Connection, ModbusConfig } from "../types";
import Dropdown from "../workspace/Dropdown";
import NumberField from "../workspace/NumberField";
import { logFileName, quantityMax, readFunctionCodes, shortError, slaveIdMax, withFunctionCode } from "./panelLogic";
import "./panels.css";

export interface ModbusSettingsPanelProps {
  /** Given only when there is more than one tab. */
  tabName?: string;
  config: ModbusConfig;
  onChange: (config: ModbusConfig) => void;
  mode: Connection["mode"];
  polling: boolean;
  connectionStatus: ConnStatus;
  canStartPoll: boolean;
  onStartPoll: () => void;
  onStopPoll: () => void;
  onReadOnce: () => void;
  txCount: number;
  rxCount: number;
  errorCount: number;
  lastError: string;
  logging: boolean;
  logPath: string | null;
  logError: string;
  onStartLogging: () => void;
  onStopLogging: () => void;
  hasData: boolean;
}

const functionCodeItems = readFunctionCodes.map((f) => ({ value: f.value, label: `${f.label} — ${f.description}` }));

export default function ModbusSettingsPanel(p: ModbusSettingsPanelProps) {
  const { config } = p;
  const set = (change: Partial<ModbusConfig>) => p.onChange({ ...config, ...change });

  return (
    <div className="mb-config">
      <div className="mb-config__title">⚙ Modbus Configuration</div>
      {p.tabName !== undefined && (
        <div className="mb-config__tab-name" title={p.tabName}>
          {p.tabName}
        </div>
      )}

      <div className="mb-config__fields">
        <div className="field-group">
          <label>Slave ID</label>
          <NumberField value={config.slave_id} min={1} max={slaveIdMax(p.mode)} onChange={(v) => set({ slave_id: v })} />
        </div>
        <div className="field-group field-group--full">
          <label>Function Code</label>
          <Dropdown
            value={config.function_code}
            items={functionCodeItems}
            onChange={(v) => p.onChange(withFunctionCode(config, Number(v)))}
          />
        </div>
        <div className="field-group">
          <label>Start Address</label>
          <NumberField value={config.start_address} min={0} max={65535} hex onChange={(v) => set({ start_address: v })} />
        </div>
        <div className="field-group">
          <label>Quantity</label>
          <NumberField
            value={config.quantity}
            min={1}
            max={quantityMax(config.function_code)}
            onChange={(v) => set({ quantity: v })}
          />
        </div>
        <div className="field-group">
          <label>Poll Interval (ms)</label>
          <NumberField
            value={config.poll_interval_ms}
            min={100}
            max={60000}
            onChange={(v) => set({ poll_interval_ms: v })}
          />
        </div>
      </div>

      <div className="mb-config__actions">
        <button
          type="button"
          className="btn-read-once"
          disabled={p.connectionStatus !== "connected" || p.polling}
          onClick={p.onReadOnce}
        >
          Read Once
        </button>
        {p.polling ? (
          <button type="button" className="btn-stop" onClick={p.onStopPoll}>
            ■ Stop Poll
          </button>
        ) : (
          <button
            type="button"
            className="btn-start"
            title="Poll every connected table"
            disabled={!p.canStartPoll}
            onClick={p.onStartPoll}
          >
            ▶ Start Poll
          </button>
        )}
      </div>

      <div className="mb-config__actions">
        {p.logging ? (
          <button type="button" className="btn-log btn-log--active" onClick={p.onStopLogging}>
            ■ Stop Logging
          </button>
        ) : (
          <button
            type="button"
            className="btn-log"
            title={p.hasData ? "Save each reading to a CSV file as it arrives" : "Read Once or Start Poll first"}
            disabled={!p.hasData}
            onClick={p.onStartLogging}
          >
            ⏺ Log to CSV
          </button>
        )}
      </div>

      {p.logging && p.logPath && (
        <div className="mb-config__log-status" title={p.logPath}>
          Logging to {logFileName(p.logPath)}
        </div>
      )}
      {p.logError !== "" && <div className="mb-config__log-error">{p.logError}</div>}

      <div className="mb-config__stats">
        <div className="stat">
          <span className="stat__label">TX</span>
          <span className="stat__value stat__value--blue">{p.txCount}</span>
        </div>
        <div className="stat">
          <span className="stat__label">RX</span>
          <span className="stat__value stat__value--green">{p.rxCount}</span>
        </div>
        <div className="stat">
          <span className="stat__label">ERR</span>
          <span className="stat__value stat__value--red">{p.errorCount}</span>
        </div>
        {p.lastError !== "" && (
          <div className="stat stat--error">
            <span className="stat__label">Last Error</span>
            <span className="stat__value stat__value--red" title={p.lastError}>
              {shortError(p.lastError)}
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
