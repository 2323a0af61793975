// The simulator view: start and stop the server, show and edit its tables a
// page of 32 rows at a time, and drive the value generator.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../bridge";
import { every } from "../clock";
import TypedNumberInput from "./TypedNumberInput";
import ValueGeneratorPanel from "./ValueGeneratorPanel";
import {
  clampPageStart,
  errorText,
  initialGenerator,
  isBitTable,
  isGeneratedRow,
  parseEditorValue,
  randomizeArgs,
  serverTables,
  startErrorText,
  visibleRows,
  type GeneratorState,
  type ServerSnapshot,
  type ServerTableKey,
} from "./serverLogic";
import "./simulator.css";

const refreshPeriodMs = 500;

interface ValueEditorProps {
  value: number;
  readOnly: boolean;
  onCommit: (value: number) => void;
}

function ServerValueEditor({ value, readOnly, onCommit }: ValueEditorProps) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  // Enter closes the editor and the removal may still blur it: commit once.
  const closed = useRef(false);

  const finish = (commit: boolean) => {
    if (closed.current) return;
    closed.current = true;
    setEditing(false);
    if (!commit) return;
    const v = parseEditorValue(text);
    if (v !== null) onCommit(v);
  };

  if (!editing) {
    if (readOnly) return <span className="server-reg-val">{value}</span>;
    return (
      <span
        className="server-reg-val server-reg-val--editable"
        title="Click to edit"
        onClick={() => {
          closed.current = false;
          setText(String(value));
          setEditing(true);
        }}
      >
        {value}
      </span>
    );
  }
  return (
    <input
      className="server-reg-edit"
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
    />
  );
}

interface RowProps {
  table: ServerTableKey;
  address: number;
  value: number;
  generated: boolean;
  onSet: (address: number, value: number) => void;
}

// Only rows whose value or marking changed re-render on a refresh.
const ServerRegRow = memo(function ServerRegRow({ table, address, value, generated, onSet }: RowProps) {
  const bits = isBitTable(table);
  return (
    <div className={"server-reg-row" + (generated ? " server-reg-row--random" : "")}>
      <span className="server-reg-addr">{address}</span>
      {bits ? (
        <>
          <span className="server-reg-val">{value ? "1" : "0"}</span>
          <button
            type="button"
            className={"server-coil-toggle" + (value ? " server-coil-toggle--on" : "")}
            disabled={table === "discrete_inputs"}
            onClick={() => onSet(address, value ? 0 : 1)}
          >
            {value ? "ON" : "OFF"}
          </button>
        </>
      ) : (
        <ServerValueEditor
          value={value}
          readOnly={table === "input_registers"}
          onCommit={(v) => onSet(address, v)}
        />
      )}
    </div>
  );
});

export default function ServerSimulator() {
  const [portText, setPortText] = useState("5020");
  const port = Number(portText);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [snapshot, setSnapshot] = useState<ServerSnapshot | null>(null);
  const [table, setTable] = useState<ServerTableKey>("holding_registers");
  const [pageStart, setPageStart] = useState(0);
  const [localIp, setLocalIp] = useState("...");
  const [gen, setGen] = useState<GeneratorState>(initialGenerator);

  // Answers can come back out of order; only the newest request's may land.
  const issued = useRef(0);
  const applied = useRef(0);
  const inFlight = useRef(0);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    const seq = ++issued.current;
    inFlight.current++;
    try {
      const snap = await invoke<ServerSnapshot>("get_server_registers");
      if (alive.current && seq > applied.current) {
        applied.current = seq;
        setSnapshot(snap);
      }
    } catch {
      // the old snapshot stays
    } finally {
      inFlight.current--;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    invoke<boolean>("is_server_running")
      .then((r) => alive.current && setRunning(r === true))
      .catch(() => {});
    invoke<string>("get_local_ip")
      .then((ip) => alive.current && setLocalIp(String(ip)))
      .catch(() => alive.current && setLocalIp("127.0.0.1"));
    void refresh();
    return () => {
      alive.current = false;
    };
  }, [refresh]);

  useEffect(() => {
    if (!running) return;
    return every(refreshPeriodMs, () => {
      // A slow snapshot must not pile up further requests behind it.
      if (inFlight.current === 0) void refresh();
    });
  }, [running, refresh]);

  useEffect(() => {
    if (!gen.on) return;
    const run = () => {
      invoke("randomize_server_registers", randomizeArgs(gen)).catch((e) => console.error("randomize error:", e));
    };
    run();
    return every(gen.interval, run);
  }, [gen.on, gen.interval, gen.start, gen.count, gen.min, gen.max, gen.tables]);

  const start = async () => {
    setError("");
    try {
      await invoke("start_modbus_server", { port });
      setRunning(true);
    } catch (e) {
      setError(startErrorText(e, port));
    }
  };

  const stop = async () => {
    setGen((g) => ({ ...g, on: false }));
    try {
      await invoke("stop_modbus_server");
      setRunning(false);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const setValue = useCallback(
    async (address: number, value: number) => {
      try {
        await invoke("set_server_register", { regType: table, address, value });
        void refresh();
      } catch (e) {
        setError(errorText(e));
      }
    },
    [table, refresh],
  );

  const resetAll = async () => {
    try {
      await invoke("reset_server_registers");
      void refresh();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const rows = useMemo(() => visibleRows(snapshot, table, pageStart), [snapshot, table, pageStart]);
  const selected = serverTables.find((t) => t.key === table)!;
  const bits = isBitTable(table);

  return (
    <div className="server-panel">
      <div className="server-panel__header">
        <span className="server-panel__title">Modbus TCP Server</span>
        <span className={"server-status " + (running ? "server-status--running" : "server-status--stopped")}>
          {running ? "Running" : "Stopped"}
        </span>
      </div>

      <div className="server-panel__config">
        <label className="server-label" htmlFor="server-port">
          Listen Port
        </label>
        <input
          id="server-port"
          type="number"
          className="server-port-input"
          min={1}
          max={65535}
          value={portText}
          disabled={running}
          onChange={(e) => setPortText(e.target.value)}
        />
        {running ? (
          <button type="button" className="btn-server-stop" onClick={stop}>
            Stop
          </button>
        ) : (
          <button type="button" className="btn-server-start" onClick={start}>
            Start
          </button>
        )}
      </div>

      {running && (
        <div className="server-info">
          Listening on port <code>{port}</code> — all network interfaces
          <div className="server-info__hint">
            From this PC: <code>127.0.0.1:{port}</code>
            {localIp !== "..." && localIp !== "127.0.0.1" && (
              <>
                {" \u00a0·\u00a0 From network: "}
                <code>
                  {localIp}:{port}
                </code>
              </>
            )}
          </div>
        </div>
      )}

      {error !== "" && <div className="server-error">{error}</div>}

      <ValueGeneratorPanel gen={gen} onChange={setGen} />

      <div className="server-panel__tabs">
        {serverTables.map((t) => (
          <button
            key={t.key}
            type="button"
            className={"server-tab" + (t.key === table ? " server-tab--active" : "")}
            onClick={() => setTable(t.key)}
          >
            {t.label}
          </button>
        ))}
      </div>

      <div className="server-panel__fc-label">
        {selected.hint}
        {selected.readOnly && <span className="server-readonly-badge">read-only by client</span>}
      </div>

      <div className="server-addr-nav">
        <label htmlFor="server-addr">Start address:</label>
        <TypedNumberInput
          id="server-addr"
          className="server-addr-input"
          min={0}
          max={65504}
          value={pageStart}
          toValue={(text) => clampPageStart(Number(text))}
          onValue={setPageStart}
          showValueOnCommit
        />
        <button type="button" className="btn-reset-regs" onClick={resetAll}>
          Reset All
        </button>
      </div>

      <div className="server-reg-table">
        <div className="server-reg-table__header">
          <span>Address</span>
          <span>Value</span>
          {bits && <span>State</span>}
        </div>
        {rows.map((r) => (
          <ServerRegRow
            key={r.address}
            table={table}
            address={r.address}
            value={r.value}
            generated={isGeneratedRow(gen, table, r.address)}
            onSet={setValue}
          />
        ))}
      </div>
    </div>
  );
}
