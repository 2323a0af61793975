// The modal window of the four scans. One scan at a time, each over its own
// channel; the call itself is held by the runner, which outlives the dialog.
// Finds are applied to the active tab through onApply.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ModbusConfig, SerialConfig, TcpConfig } from "../types";
import Dropdown from "../workspace/Dropdown";
import NumberField from "../workspace/NumberField";
import { useModalFocus } from "../workspace/useModalFocus";
import {
  applyScanEvent,
  checkBeforeScan,
  dialogHint,
  dialogTitle,
  emptyProgress,
  hitDataText,
  hitLabel,
  hitSelection,
  initialFields,
  isLanScan,
  lanDataText,
  lanSelection,
  percentage,
  readFunctionCodeItems,
  scanCall,
  subnetBase,
  type LanHit,
  type ScanFields,
  type ScanHit,
  type ScanMode,
  type ScanProgress,
  type ScanSelection,
} from "./scanLogic";
import type { ScanRunner } from "./scanRunner";
import "./scanDialog.css";

export interface ScanDialogProps {
  mode: ScanMode;
  serialConfig: SerialConfig;
  tcpConfig: TcpConfig;
  modbusConfig: ModbusConfig;
  onApply: (selection: ScanSelection) => void;
  onClose: () => void;
  /** Holds the scan call, which outlives the dialog until the back end has stopped the scan. */
  runner: ScanRunner;
}

function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function Field({ label, wide, children }: { label: string; wide?: boolean; children: ReactNode }) {
  return (
    <div className={"field-group" + (wide ? " scan-dialog__field--wide" : "")}>
      <label>{label}</label>
      {children}
    </div>
  );
}

export default function ScanDialog({ mode, serialConfig, tcpConfig, modbusConfig, onApply, onClose, runner }: ScanDialogProps) {
  const [fields, setFields] = useState<ScanFields>(() => initialFields(mode, modbusConfig));
  const [progress, setProgress] = useState<ScanProgress>(emptyProgress);
  const [error, setError] = useState("");

  const scanning = progress.scanning;
  // Read by the close and unmount handlers, which may run before a re-render.
  const scanningRef = useRef(false);
  scanningRef.current = scanning;
  // This dialog's own mark in the runner; a pending call of another owner
  // is a scan closed earlier that is still stopping.
  const [me] = useState(() => ({}));
  const pendingOwner = useSyncExternalStore(runner.subscribe, runner.owner);
  const previousStopping = pendingOwner !== null && pendingOwner !== me;
  const alive = useRef(true);
  const pressOnOverlay = useRef(false);
  const boxRef = useRef<HTMLDivElement>(null);
  useModalFocus(boxRef);

  const cancelRunning = () => {
    if (scanningRef.current) runner.cancel(me);
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      cancelRunning();
      // Messages that still come for this dialog are dropped.
      runner.detach(me);
    };
  }, []);

  const set = (patch: Partial<ScanFields>) => setFields((f) => ({ ...f, ...patch }));
  const lan = isLanScan(mode, fields);
  const subnet = mode === "tcp" ? subnetBase(tcpConfig.host) : null;

  const startScan = async () => {
    const problem = checkBeforeScan(mode, fields, tcpConfig);
    if (problem) {
      setError(problem);
      return;
    }
    if (runner.owner() !== null) return;
    setError("");
    scanningRef.current = true;
    setProgress({ ...emptyProgress, scanning: true, serialKind: fields.serialScanKind });
    const call = scanCall(mode, fields, serialConfig, tcpConfig, modbusConfig);
    try {
      await runner.start(me, call, (ev) => setProgress((p) => applyScanEvent(p, ev)));
    } catch (e) {
      if (alive.current) setError(failureText(e));
    } finally {
      if (alive.current) {
        scanningRef.current = false;
        setProgress((p) => ({ ...p, scanning: false }));
      }
    }
  };

  const stopScan = () => runner.cancel(me);

  const closeScanDialog = () => {
    cancelRunning();
    onClose();
  };

  // A find keeps the meaning of the scan that made it, even if the kind was switched since.
  const hitFields = { ...fields, serialScanKind: progress.serialKind };

  const useScanHit = (hit: ScanHit) => {
    onApply(hitSelection(mode, hitFields, hit));
    closeScanDialog();
  };

  const useLanHit = (hit: LanHit) => {
    onApply(lanSelection(hit));
    closeScanDialog();
  };

  const kinds =
    mode === "rtu"
      ? ([
          ["Find Slave ID", fields.serialScanKind === "slave", () => set({ serialScanKind: "slave" })],
          ["Find Baud Rate", fields.serialScanKind === "baud", () => set({ serialScanKind: "baud" })],
        ] as const)
      : ([
          ["Modbus Scan", fields.networkScanKind === "modbus", () => set({ networkScanKind: "modbus" })],
          ["LAN Scan", fields.networkScanKind === "lan", () => set({ networkScanKind: "lan" })],
        ] as const);

  const pct = percentage(progress.checked, progress.total);
  const listEmpty = lan ? progress.lanHits.length === 0 : progress.hits.length === 0;

  return (
    <div
      className="scan-dialog__overlay"
      onMouseDown={(e) => {
        pressOnOverlay.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (pressOnOverlay.current && e.target === e.currentTarget) closeScanDialog();
        pressOnOverlay.current = false;
      }}
    >
      <div ref={boxRef} className="scan-dialog" role="dialog" aria-modal="true" tabIndex={-1}>
        <div className="scan-dialog__header">
          <span>🔍 {dialogTitle(mode, fields)}</span>
          <button type="button" className="scan-dialog__close" aria-label="Close" onClick={closeScanDialog}>
            ✕
          </button>
        </div>

        <div className="scan-dialog__kind-toggle">
          {kinds.map(([label, active, choose]) => (
            <button
              key={label}
              type="button"
              className={"scan-kind-tab" + (active ? " scan-kind-tab--active" : "")}
              disabled={scanning}
              onClick={choose}
            >
              {label}
            </button>
          ))}
        </div>

        <div className="scan-dialog__fields">
          {!lan && (
            <>
              <Field label="Function Code" wide>
                <Dropdown
                  value={fields.functionCode}
                  items={readFunctionCodeItems}
                  disabled={scanning}
                  onChange={(v) => set({ functionCode: Number(v) })}
                />
              </Field>
              <Field label="Start Address">
                <NumberField
                  value={fields.startAddress}
                  min={0}
                  max={65535}
                  hex
                  disabled={scanning}
                  onChange={(v) => set({ startAddress: v })}
                />
              </Field>
              <Field label="End Address">
                <NumberField
                  value={fields.endAddress}
                  min={0}
                  max={65535}
                  hex
                  disabled={scanning}
                  onChange={(v) => set({ endAddress: v })}
                />
              </Field>
            </>
          )}
          {mode === "rtu" && fields.serialScanKind === "baud" && (
            <Field label="Slave ID">
              <NumberField
                value={fields.slaveId}
                min={1}
                max={247}
                disabled={scanning}
                onChange={(v) => set({ slaveId: v })}
              />
            </Field>
          )}
          {mode === "rtu" && fields.serialScanKind === "slave" && (
            <>
              <Field label="Start Slave ID">
                <NumberField
                  value={fields.startSlave}
                  min={1}
                  max={247}
                  disabled={scanning}
                  onChange={(v) => set({ startSlave: v })}
                />
              </Field>
              <Field label="End Slave ID">
                <NumberField
                  value={fields.endSlave}
                  min={1}
                  max={247}
                  disabled={scanning}
                  onChange={(v) => set({ endSlave: v })}
                />
              </Field>
            </>
          )}
          {mode === "tcp" && (
            <>
              <Field label="Subnet Base" wide>
                <input
                  type="text"
                  readOnly
                  disabled
                  value={subnet ? `${subnet[0]}.${subnet[1]}.${subnet[2]}.x` : "invalid host"}
                />
              </Field>
              <Field label="Start Host">
                <NumberField
                  value={fields.startHost}
                  min={0}
                  max={255}
                  disabled={scanning}
                  onChange={(v) => set({ startHost: v })}
                />
              </Field>
              <Field label="End Host">
                <NumberField
                  value={fields.endHost}
                  min={0}
                  max={255}
                  disabled={scanning}
                  onChange={(v) => set({ endHost: v })}
                />
              </Field>
            </>
          )}
          <Field label="Timeout (ms)">
            <NumberField
              value={fields.timeoutMs}
              min={20}
              max={5000}
              disabled={scanning}
              onChange={(v) => set({ timeoutMs: v })}
            />
          </Field>
        </div>

        <div className="scan-dialog__hint">{dialogHint(mode, fields, serialConfig)}</div>

        {error !== "" && <div className="scan-dialog__error">{error}</div>}

        {previousStopping && <div className="scan-dialog__waiting">Stopping the previous scan…</div>}

        <div className="scan-dialog__actions">
          {scanning ? (
            <button type="button" className="btn-disconnect" onClick={stopScan}>
              Stop
            </button>
          ) : (
            <button type="button" className="btn-connect" disabled={pendingOwner !== null} onClick={startScan}>
              Start Scan
            </button>
          )}
        </div>

        {(scanning || progress.total > 0) && (
          <div className="scan-dialog__progress">
            <div className="scan-dialog__progress-bar">
              <div className="scan-dialog__progress-fill" style={{ width: `${pct}%` }} />
            </div>
            <span>
              {progress.checked} / {progress.total}
            </span>
          </div>
        )}

        <div className="scan-dialog__results">
          {listEmpty ? (
            <div className="scan-dialog__empty">{scanning ? "Scanning…" : "No devices found yet"}</div>
          ) : lan ? (
            progress.lanHits.map((hit, i) => (
              <div className="scan-dialog__result-row" key={i}>
                <span className="scan-dialog__result-id">{hit.id}</span>
                <span className="scan-dialog__result-data">{lanDataText(hit)}</span>
                <button type="button" className="scan-dialog__apply-btn" onClick={() => useLanHit(hit)}>
                  Use
                </button>
              </div>
            ))
          ) : (
            progress.hits.map((hit, i) => (
              <div className="scan-dialog__result-row" key={i}>
                <span className="scan-dialog__result-id">{hitLabel(mode, hitFields, hit)}</span>
                <span className="scan-dialog__result-data">{hitDataText(hit)}</span>
                <button type="button" className="scan-dialog__apply-btn" onClick={() => useScanHit(hit)}>
                  Use
                </button>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
