// The main view of the client page: the active tab's latest reading as a
// table (or as charts), and where its aliases, formulas and formats are edited.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { DisplayMode, RegisterGroup, RegisterRow, Tab, TabRuntime } from "../types";
import Dropdown, { type DropdownItem, type OptionValue } from "../workspace/Dropdown";
import { ChartView } from "./charts/ChartView";
import {
  decodeValue,
  displayModeItems,
  displayModeLabels,
  formatValue,
  groupRegisters,
  hexAndBinaryText,
  isDisplayMode,
  numberText,
} from "./displayModes";
import { evaluateFormula, formulaResultText } from "./formula";
import { localTimeText } from "./localTime";
import { useRowWindow } from "./rowWindow";
import { columnWidths, shapeKey, tableShape, useGlyphMetrics } from "./columnWidths";
import "./registerTable.css";

export interface RegisterTableProps {
  tab: Tab;
  runtime: TabRuntime;
  polling: boolean;
  updateTab: (id: string, change: (tab: Tab) => Tab) => void;
}

export function addressPrefixDigit(functionCode: number): string {
  switch (functionCode) {
    case 1:
      return "0";
    case 2:
      return "1";
    case 4:
      return "3";
    default:
      return "4";
  }
}

export function addressLabel(functionCode: number, address: number): string {
  return addressPrefixDigit(functionCode) + String(address).padStart(5, "0");
}

function has<T>(map: Readonly<Record<number, T>>, key: number): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

function entry<T>(map: Readonly<Record<number, T>>, key: number): T | undefined {
  return has(map, key) ? map[key] : undefined;
}

// A copy with the key set, or without it for undefined; never changed in place.
export function withEntry<T>(map: Readonly<Record<number, T>>, key: number, value: T | undefined): Record<number, T> {
  if (value === undefined) {
    if (!has(map, key)) return map as Record<number, T>;
    const next = { ...map };
    delete next[key];
    return next;
  }
  return { ...map, [key]: value };
}

const globalValue = "__global__";
const formulaPrompt = "Click to set formula";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// ---- cells ----

interface TextEditorProps {
  initial: string;
  className: string;
  placeholder: string;
  onDone: (text: string | null) => void;
}

const scrollAreaClass = "reg-table-scroll";

// Enter or leaving the field commits, Escape cancels; the guard keeps the
// blur that follows either one from reporting a second time. A long table
// draws only the rows near the visible part, so scrolling can take the
// editor away without a blur: that commits too, as leaving the field would.
function TextEditor({ initial, className, placeholder, onDone }: TextEditorProps) {
  const [text, setText] = useState(initial);
  const finished = useRef(false);
  const latest = useRef({ text, onDone });
  latest.current = { text, onDone };
  const inputRef = useRef<HTMLInputElement>(null);
  const finish = (value: string | null) => {
    if (finished.current) return;
    finished.current = true;
    onDone(value);
  };
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    const area = inputRef.current?.closest<HTMLElement>(`.${scrollAreaClass}`);
    return () => {
      mounted.current = false;
      // Checked a moment later: a development remount runs its setup again at once.
      queueMicrotask(() => {
        if (mounted.current) return;
        // A closed editor leaves the focus nowhere, and the keys would scroll
        // nothing: the table's scroll area takes it back.
        const active = document.activeElement;
        if ((!active || active === document.body) && area?.isConnected) area.focus({ preventScroll: true });
        if (finished.current) return;
        finished.current = true;
        latest.current.onDone(latest.current.text);
      });
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") finish(e.currentTarget.value);
    else if (e.key === "Escape") finish(null);
  };
  return (
    <input
      ref={inputRef}
      type="text"
      className={className}
      autoFocus
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}

interface AliasCellProps {
  address: number;
  alias: string | undefined;
  placeholder: string;
  onChange: (address: number, text: string) => void;
}

export const AliasCell = memo(function AliasCell({ address, alias, placeholder, onChange }: AliasCellProps) {
  const [editing, setEditing] = useState(false);
  if (editing)
    return (
      <TextEditor
        initial={alias ?? ""}
        className="alias-input"
        placeholder={placeholder}
        onDone={(text) => {
          setEditing(false);
          if (text !== null) onChange(address, text);
        }}
      />
    );
  const set = !!alias;
  return (
    <span
      className={set ? "alias-label alias-label--set" : "alias-label alias-label--placeholder"}
      title="Click to set alias"
      onClick={() => setEditing(true)}
    >
      {set ? alias : placeholder}
    </span>
  );
});

interface FormulaCellProps {
  address: number;
  formula: string | undefined;
  rawValue: number;
  onChange: (address: number, text: string) => void;
}

export function FormulaCell({ address, formula, rawValue, onChange }: FormulaCellProps) {
  const [editing, setEditing] = useState(false);
  if (editing)
    return (
      <TextEditor
        initial={formula ?? ""}
        className="formula-input"
        placeholder="e.g. x/10"
        onDone={(text) => {
          setEditing(false);
          if (text !== null) onChange(address, text);
        }}
      />
    );
  const open = () => setEditing(true);
  if (!formula)
    return (
      <span
        className="formula-label formula-label--placeholder"
        title="Click to set a formula, e.g. x/10 or (x-32)*5/9"
        onClick={open}
      >
        {formulaPrompt}
      </span>
    );
  const result = evaluateFormula(formula, rawValue);
  if (result === null)
    return (
      <span className="formula-label formula-label--invalid" title={`Invalid formula: ${formula}`} onClick={open}>
        Invalid
      </span>
    );
  return (
    <span className="formula-label formula-label--set" title={formula} onClick={open}>
      {formulaResultText(result)}
    </span>
  );
}

const formatItemsCache = new Map<DisplayMode, DropdownItem[]>();
function formatItems(globalMode: DisplayMode): DropdownItem[] {
  let items = formatItemsCache.get(globalMode);
  if (!items) {
    items = [{ value: globalValue, label: `— Global (${displayModeLabels[globalMode]}) —` }, ...displayModeItems];
    formatItemsCache.set(globalMode, items);
  }
  return items;
}

interface FormatCellProps {
  address: number;
  override: DisplayMode | undefined;
  globalMode: DisplayMode;
  onChange: (address: number, mode: DisplayMode | undefined) => void;
}

export const FormatCell = memo(function FormatCell({ address, override, globalMode, onChange }: FormatCellProps) {
  const pick = (v: OptionValue) => {
    if (v === globalValue) onChange(address, undefined);
    else if (isDisplayMode(v)) onChange(address, v);
  };
  return (
    <Dropdown
      className="row-format-select"
      title="Override display format for this register"
      value={override ?? globalValue}
      items={formatItems(globalMode)}
      onChange={pick}
    />
  );
});

// ---- rows: memoised, so a reading redraws only the rows whose values moved ----

interface Edits {
  alias: (address: number, text: string) => void;
  formula: (address: number, text: string) => void;
  format: (address: number, mode: DisplayMode | undefined) => void;
}

interface GroupRowProps {
  position: number;
  group: RegisterGroup;
  label: string;
  alias: string | undefined;
  formula: string | undefined;
  override: DisplayMode | undefined;
  globalMode: DisplayMode;
  edits: Edits;
}

const GroupRow = memo(
  function GroupRow({ position, group, label, alias, formula, override, globalMode, edits }: GroupRowProps) {
    const { startAddress, regs, mode } = group;
    const value = decodeValue(regs, mode);
    const { hex, bin } = hexAndBinaryText(regs, mode);
    const addr = regs.length > 1 ? `${startAddress}-${startAddress + regs.length - 1}` : String(startAddress);
    return (
      <tr data-row="" className={position % 2 === 1 ? "row-even" : "row-odd"}>
        <td className="col-idx">{position}</td>
        <td className="col-addr">{addr}</td>
        <td className="col-alias">
          <AliasCell address={startAddress} alias={alias} placeholder={label} onChange={edits.alias} />
        </td>
        <td className="col-format">
          <FormatCell address={startAddress} override={override} globalMode={globalMode} onChange={edits.format} />
        </td>
        <td className="col-value">{formatValue(value, mode, regs)}</td>
        <td className="col-formula">
          <FormulaCell address={startAddress} formula={formula} rawValue={value} onChange={edits.formula} />
        </td>
        <td className="col-hex">{hex}</td>
        <td className="col-bin">{bin}</td>
      </tr>
    );
  },
  (a, b) =>
    a.position === b.position &&
    a.label === b.label &&
    a.alias === b.alias &&
    a.formula === b.formula &&
    a.override === b.override &&
    a.globalMode === b.globalMode &&
    a.edits === b.edits &&
    a.group.startAddress === b.group.startAddress &&
    a.group.mode === b.group.mode &&
    a.group.regs.length === b.group.regs.length &&
    a.group.regs.every((r, i) => r === b.group.regs[i]),
);

interface BitRowProps {
  position: number;
  row: RegisterRow;
  label: string;
  alias: string | undefined;
  formula: string | undefined;
  edits: Edits;
}

const BitRow = memo(
  function BitRow({ position, row, label, alias, formula, edits }: BitRowProps) {
    return (
      <tr data-row="" className={position % 2 === 1 ? "row-even" : "row-odd"}>
        <td className="col-idx">{position}</td>
        <td className="col-addr">{row.address}</td>
        <td className="col-alias">
          <AliasCell address={row.address} alias={alias} placeholder={label} onChange={edits.alias} />
        </td>
        <td className="col-value">{row.value !== 0 ? "1" : "0"}</td>
        <td className="col-formula">
          <FormulaCell address={row.address} formula={formula} rawValue={row.value} onChange={edits.formula} />
        </td>
      </tr>
    );
  },
  (a, b) =>
    a.position === b.position &&
    a.label === b.label &&
    a.alias === b.alias &&
    a.formula === b.formula &&
    a.edits === b.edits &&
    a.row.address === b.row.address &&
    a.row.value === b.row.value,
);

// ---- statistics ----

function bitStats(rows: readonly RegisterRow[]): string[] {
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  for (const r of rows) {
    if (r.value < min) min = r.value;
    if (r.value > max) max = r.value;
    sum += r.value;
  }
  return [`Min: ${numberText(min)}`, `Max: ${numberText(max)}`, `Sum: ${numberText(sum)}`];
}

function groupStats(groups: readonly RegisterGroup[], globalMode: DisplayMode): string[] {
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  for (const g of groups) {
    const v = decodeValue(g.regs, g.mode);
    // Math.min/max, unlike comparisons, let a NaN through: one NaN among
    // float values makes all three NaN.
    min = Math.min(min, v);
    max = Math.max(max, v);
    sum += v;
  }
  return [
    `Min: ${formatValue(min, globalMode)}`,
    `Max: ${formatValue(max, globalMode)}`,
    `Sum: ${formatValue(sum, globalMode)}`,
  ];
}

// ---- the view ----

export default function RegisterTable({ tab, runtime, polling, updateTab }: RegisterTableProps) {
  const [view, setView] = useState<"table" | "chart">("table");
  const { rows, lastUpdate, history, historyTimestamps } = runtime;
  const { function_code: functionCode, start_address: startAddress } = tab.modbus;
  const globalMode = tab.displayMode;
  const isBit = functionCode === 1 || functionCode === 2;
  const tabId = tab.id;

  const edits = useMemo<Edits>(
    () => ({
      alias: (address, text) => {
        const trimmed = text.trim();
        updateTab(tabId, (t) => ({ ...t, aliases: withEntry(t.aliases, address, trimmed || undefined) }));
      },
      formula: (address, text) => {
        const trimmed = text.trim();
        updateTab(tabId, (t) => ({ ...t, formulas: withEntry(t.formulas, address, trimmed || undefined) }));
      },
      format: (address, mode) => {
        updateTab(tabId, (t) => ({ ...t, formatOverrides: withEntry(t.formatOverrides, address, mode) }));
      },
    }),
    [tabId, updateTab],
  );
  const onDisplayModeChange = useCallback(
    (v: OptionValue) => {
      if (isDisplayMode(v)) updateTab(tabId, (t) => ({ ...t, displayMode: v }));
    },
    [tabId, updateTab],
  );
  const labelOf = useCallback((address: number) => addressLabel(functionCode, address), [functionCode]);

  const groups = useMemo(
    () => (isBit ? [] : groupRegisters(rows, globalMode, tab.formatOverrides)),
    [isBit, rows, globalMode, tab.formatOverrides],
  );
  const trailing = isBit ? 0 : rows.length - groups.reduce((n, g) => n + g.regs.length, 0);
  const columns = isBit ? 5 : 8;
  const probeRef = useRef<HTMLDivElement>(null);
  const glyphs = useGlyphMetrics(probeRef);
  const shape = tableShape(isBit, groups, rows.length, rows.length ? rows[rows.length - 1].address : startAddress, tab.formulas);
  const key = shapeKey(shape);
  // Widths change with the formats shown, not with the values of a reading.
  const widths = useMemo(() => columnWidths(shape, glyphs), [key, glyphs]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const count = isBit ? rows.length : groups.length;
  const { window: win, onScroll } = useRowWindow(scrollRef, view === "table" ? count : 0, `${view}:${isBit}`);
  const spacer = (height: number, key: string) =>
    height > 0 ? (
      <tr key={key} className="reg-table__spacer" aria-hidden="true" style={{ height }}>
        <td colSpan={columns} />
      </tr>
    ) : null;
  const lastAddress = startAddress + Math.max(0, rows.length - 1);

  let stats: string[] = [];
  if (isBit && rows.length > 0) stats = bitStats(rows);
  else if (!isBit && groups.length > 0) stats = groupStats(groups, globalMode);

  return (
    <div className="reg-table-wrapper">
      {/* The texts whose drawn widths size the columns. */}
      <div className="reg-table reg-table__probe" aria-hidden="true" ref={probeRef}>
        <span data-probe="cell">0000000000</span>
        <span data-probe="value" className="col-value">0000000000</span>
        <span data-probe="bin" className="col-bin">0000000000</span>
        <span data-probe="formula" className="formula-label--set">0000000000</span>
        <span data-probe="prompt" className="formula-label--placeholder">{formulaPrompt}</span>
        <span data-probe="invalid" className="formula-label--invalid">Invalid</span>
      </div>
      <div className="reg-table__toolbar">
        <div className="reg-table__info">
          <span className="reg-fc-badge">FC0{functionCode}</span>
          <span className="reg-addr-info">
            Addr: {startAddress} — {lastAddress}
          </span>
          {!!lastUpdate && <span className="reg-timestamp">Last update: {localTimeText(lastUpdate)}</span>}
          {polling && <span className="polling-indicator">● POLLING</span>}
        </div>
        <div className="reg-table__toolbar-right">
          <div className="display-mode-tabs">
            {(["table", "chart"] as const).map((v) => (
              <button
                key={v}
                type="button"
                className={view === v ? "mode-tab mode-tab--active" : "mode-tab"}
                onClick={() => setView(v)}
              >
                {v === "table" ? "TABLE" : "CHART"}
              </button>
            ))}
          </div>
          {!isBit && view === "table" && (
            <Dropdown
              className="display-mode-select"
              title="Display format"
              value={globalMode}
              items={displayModeItems}
              onChange={onDisplayModeChange}
            />
          )}
        </div>
      </div>
      {/* Focusable, so that a press on a row gives it the focus and the keys
          scroll it even after that row has left the drawing. */}
      <div className={scrollAreaClass} ref={scrollRef} tabIndex={-1} onScroll={view === "table" ? onScroll : undefined}>
        {view === "chart" ? (
          <ChartView
            rows={rows}
            history={history}
            historyTimestamps={historyTimestamps}
            aliases={tab.aliases}
            formulas={tab.formulas}
            functionCode={functionCode}
            addressLabel={labelOf}
            scrollRef={scrollRef}
          />
        ) : (
          <table className="reg-table">
            <colgroup>
              {widths.map((w, i) => (
                <col key={i} style={{ width: `${w}px` }} />
              ))}
            </colgroup>
            <thead>
              <tr>
                <th className="col-idx">#</th>
                <th className="col-addr">Address</th>
                <th className="col-alias">Alias</th>
                {!isBit && <th className="col-format">Format</th>}
                <th className="col-value">Value</th>
                <th className="col-formula">Formula</th>
                {!isBit && <th className="col-hex">Hex</th>}
                {!isBit && <th className="col-bin">Binary</th>}
              </tr>
            </thead>
            {/* keyed by tab: an open editor must not carry over to another tab */}
            <tbody key={tabId}>
              {rows.length === 0 ? (
                <tr>
                  <td className="empty-row" colSpan={columns}>
                    {polling ? "Waiting for data..." : "No data — press Read Once or Start Poll"}
                  </td>
                </tr>
              ) : isBit ? (
                [
                  spacer(win.padTop, "pad-top"),
                  ...rows.slice(win.first, win.end).map((row, k) => (
                  <BitRow
                    key={row.address}
                    position={win.first + k + 1}
                    row={row}
                    label={labelOf(row.address)}
                    alias={entry(tab.aliases, row.address)}
                    formula={entry(tab.formulas, row.address)}
                    edits={edits}
                  />
                  )),
                  spacer(win.padBottom, "pad-bottom"),
                ]
              ) : (
                [
                  spacer(win.padTop, "pad-top"),
                  ...groups.slice(win.first, win.end).map((g, k) => (
                  <GroupRow
                    key={g.startAddress}
                    position={win.first + k + 1}
                    group={g}
                    label={labelOf(g.startAddress)}
                    alias={entry(tab.aliases, g.startAddress)}
                    formula={entry(tab.formulas, g.startAddress)}
                    override={entry(tab.formatOverrides, g.startAddress)}
                    globalMode={globalMode}
                    edits={edits}
                  />
                  )),
                  spacer(win.padBottom, "pad-bottom"),
                ]
              )}
            </tbody>
          </table>
        )}
      </div>
      {view === "table" && (
        <div className="reg-table__footer">
          <span>{plural(rows.length, "register")}</span>
          {stats.map((s) => (
            <span key={s.slice(0, 4)}>{s}</span>
          ))}
          {trailing > 0 && (
            <span
              className="reg-table__dropped"
              title="Not enough consecutive registers left to fill this format's group size"
            >
              {plural(trailing, "trailing register")} not shown
            </span>
          )}
        </div>
      )}
    </div>
  );
}
