import { useEffect, useRef, useState, type RefObject } from "react";
import type { RegisterRow } from "../../types";
import { evaluateFormula } from "../formula";
import { useCardWindow } from "./cardWindow";
import { ChartCard } from "./ChartCard";
import { CombinedChart } from "./CombinedChart";

export interface ChartViewProps {
  rows: readonly RegisterRow[];
  history: Readonly<Record<number, readonly number[]>>;
  historyTimestamps: readonly number[];
  aliases: Readonly<Record<number, string>>;
  formulas: Readonly<Record<number, string>>;
  functionCode: number;
  addressLabel: (address: number) => string;
  // The scroll area around the view: only the cards near its visible part are drawn.
  scrollRef?: RefObject<HTMLElement>;
}

const noSamples: readonly number[] = [];

function entry<T>(map: Readonly<Record<number, T>>, key: number): T | undefined {
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

export function ChartView({ rows, history, historyTimestamps, aliases, formulas, functionCode, addressLabel, scrollRef }: ChartViewProps) {
  const [chartMode, setChartMode] = useState<"grid" | "combined">("grid");
  const [expanded, setExpanded] = useState<number | null>(null);
  const isBit = functionCode === 1 || functionCode === 2;
  const spanRef = useRef<HTMLDivElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (expanded !== null && !rows.some((r) => r.address === expanded)) setExpanded(null);
  }, [rows, expanded]);

  const expandedIndex = expanded === null ? -1 : rows.findIndex((r) => r.address === expanded);
  // A card whose formula is valid for its current value shows a raw line too.
  const hasRaw = (i: number) => {
    const formula = entry(formulas, rows[i].address);
    return !!formula && evaluateFormula(formula, rows[i].value) !== null;
  };
  const grid = chartMode === "grid" && rows.length > 0;
  const win = useCardWindow(scrollRef, spanRef, gridRef, grid ? rows.length : 0, expandedIndex, hasRaw, chartMode);

  if (rows.length === 0) return <div className="chart-empty">No data — press Read Once or Start Poll</div>;

  const labelOf = (address: number) => entry(aliases, address) || addressLabel(address);

  return (
    <div className="chart-container">
      <div className="chart-mode-toggle">
        {(["grid", "combined"] as const).map((mode) => (
          <button
            key={mode}
            type="button"
            className={chartMode === mode ? "chart-mode-btn chart-mode-btn--active" : "chart-mode-btn"}
            onClick={() => setChartMode(mode)}
          >
            {mode === "grid" ? "GRID" : "COMBINED"}
          </button>
        ))}
      </div>
      {chartMode === "grid" ? (
        <div ref={spanRef} style={{ paddingTop: win.padTop, paddingBottom: win.padBottom }}>
          <div className="chart-grid" ref={gridRef}>
            {rows.slice(win.first, win.end).map((row) => (
              <ChartCard
                key={row.address}
                address={row.address}
                label={labelOf(row.address)}
                currentValue={row.value}
                isBit={isBit}
                values={entry(history, row.address) ?? noSamples}
                timestamps={historyTimestamps}
                formula={entry(formulas, row.address)}
                expanded={expanded === row.address}
                onToggleExpand={() => setExpanded((e) => (e === row.address ? null : row.address))}
              />
            ))}
          </div>
        </div>
      ) : (
        <CombinedChart
          rows={rows}
          history={history}
          historyTimestamps={historyTimestamps}
          aliases={aliases}
          formulas={formulas}
          isBit={isBit}
          addressLabel={addressLabel}
        />
      )}
    </div>
  );
}
