// One Modbus write to the active tab's device. The panel's own settings and
// its count of writes outlive tab switches: it is mounted once.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { after } from "../clock";
import type { ConnStatus, Connection, WriteRequest, WriteResult } from "../types";
import Dropdown from "../workspace/Dropdown";
import NumberField from "../workspace/NumberField";
import { errorText } from "./engine";
import { isMultipleWrite, parseWriteValues, writeFunctionCodes } from "./panelLogic";
import "./panels.css";

export interface WritePanelProps {
  connection: Connection;
  slaveId: number;
  connectionStatus: ConnStatus;
}

type WriteState = "idle" | "sending" | "ok" | "error";

const functionCodeItems = writeFunctionCodes.map((f) => ({ value: f.value, label: `${f.label} — ${f.description}` }));
export const successShownMs = 2000;

const buttonTexts: Record<WriteState, string> = {
  idle: "Send Write",
  sending: "Sending…",
  ok: "✓ Success",
  error: "Send Write",
};

export default function WritePanel({ connection, slaveId, connectionStatus }: WritePanelProps) {
  const [functionCode, setFunctionCode] = useState(6);
  const [address, setAddress] = useState(0);
  const [valueText, setValueText] = useState("0");
  const [writeState, setWriteState] = useState<WriteState>("idle");
  const [error, setError] = useState("");
  const [writeCount, setWriteCount] = useState(0);
  // Each success's reset runs out its time; only the panel's end stops them,
  // so none fires into a page that has gone.
  const resets = useRef(new Set<() => void>());
  useEffect(() => {
    const pending = resets.current;
    return () => pending.forEach((stop) => stop());
  }, []);

  const send = async () => {
    const values = parseWriteValues(functionCode, valueText);
    if (values.length === 0) return;
    setWriteState("sending");
    setError("");
    const request: WriteRequest = { slave_id: slaveId, function_code: functionCode, address, values };
    try {
      const result = await invoke<WriteResult>("write_modbus", { connection, request });
      if (result.success) {
        setWriteState("ok");
        setWriteCount((n) => n + 1);
        const stop = after(successShownMs, () => {
          resets.current.delete(stop);
          setWriteState("idle");
        });
        resets.current.add(stop);
      } else {
        setWriteState("error");
        setError(result.error ?? "Unknown error");
      }
    } catch (e) {
      setWriteState("error");
      setError(errorText(e));
    }
  };

  const placeholder = writeFunctionCodes.find((f) => f.value === functionCode)?.placeholder ?? "";

  return (
    <div className="write-panel">
      <div className="write-panel__title">
        <span>✎ Write Register</span>
        {writeCount > 0 && <span className="write-count">{writeCount} writes</span>}
      </div>

      <div className="write-panel__fields">
        <div className="field-group">
          <label>Function Code</label>
          <Dropdown value={functionCode} items={functionCodeItems} onChange={(v) => setFunctionCode(Number(v))} />
        </div>
        <div className="field-group">
          <label>Address</label>
          <NumberField value={address} min={0} max={65535} hex onChange={setAddress} />
        </div>
        <div className="field-group field-group--full">
          <label>{isMultipleWrite(functionCode) ? "Values" : "Value"}</label>
          <input
            type="text"
            className="value-input"
            placeholder={placeholder}
            value={valueText}
            onChange={(e) => setValueText(e.target.value)}
          />
        </div>
      </div>

      {error !== "" && <div className="write-panel__error">{error}</div>}

      <button
        type="button"
        className={`btn-write btn-write--${writeState}`}
        disabled={connectionStatus !== "connected" || writeState === "sending"}
        onClick={() => void send()}
      >
        {buttonTexts[writeState]}
      </button>
    </div>
  );
}
