import { useRef, useState, type MouseEvent } from "react";
import type { RegisterRow } from "../../types";
import { numberText } from "../displayModes";
import { evaluateFormula, roundFormulaResult } from "../formula";
import { localTimeText } from "../localTime";
import { applyFormulaToSeries, chartDomain, finiteRange, niceTicks, timeLabelSpots } from "./chartMath";
import { useObservedWidth } from "./useObservedWidth";

export const maxCombinedSeries = 8;

export interface CombinedChartProps {
  rows: readonly RegisterRow[];
  history: Readonly<Record<number, readonly number[]>>;
  historyTimestamps: readonly number[];
  aliases: Readonly<Record<number, string>>;
  formulas: Readonly<Record<number, string>>;
  isBit: boolean;
  addressLabel: (address: number) => string;
}

const height = 280;
const margin = { left: 52, right: 12, top: 12, bottom: 24 };
const dotRadius = 3.5;

function entry<T>(map: Readonly<Record<number, T>>, key: number): T | undefined {
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

function firstEight(rows: readonly RegisterRow[]): number[] {
  return rows.slice(0, maxCombinedSeries).map((r) => r.address);
}

export function CombinedChart({ rows, history, historyTimestamps, aliases, formulas, isBit, addressLabel }: CombinedChartProps) {
  const addressKey = rows.map((r) => r.address).join(",");
  const [selection, setSelection] = useState<{ key: string; selected: number[] }>(() => ({
    key: addressKey,
    selected: firstEight(rows),
  }));
  // A new address list resets the selection during this very render, so no
  // frame is drawn with a selection that belongs to the old rows.
  let selected = selection.selected;
  if (selection.key !== addressKey) {
    selected = firstEight(rows);
    setSelection({ key: addressKey, selected });
  }
  const wrapRef = useRef<HTMLDivElement>(null);
  const width = useObservedWidth(wrapRef, 600);
  const [hover, setHover] = useState<number | null>(null);

  const V = historyTimestamps.length;
  const series = rows.map((row, k) => {
    const history_ = entry(history, row.address) ?? [];
    const samples = V === 0 ? [] : history_.slice(Math.max(0, history_.length - V));
    const formula = entry(formulas, row.address);
    const result = formula ? evaluateFormula(formula, row.value) : null;
    const valid = result !== null;
    const shown = valid ? numberText(roundFormulaResult(result)) : isBit ? (row.value !== 0 ? "1" : "0") : numberText(row.value);
    const plotted = isBit && !valid ? samples : applyFormulaToSeries(formula, samples);
    return {
      address: row.address,
      label: entry(aliases, row.address) || addressLabel(row.address),
      colour: `var(--series-${(k % 8) + 1})`,
      shown,
      plotted,
    };
  });
  const selectedSet = new Set(selected);
  const plottedSeries = series.filter((s) => selectedSet.has(s.address));
  const full = selected.length >= maxCombinedSeries;

  const toggle = (address: number) => {
    setSelection((s) => {
      if (s.selected.includes(address)) return { ...s, selected: s.selected.filter((a) => a !== address) };
      if (s.selected.length >= maxCombinedSeries) return s;
      return { ...s, selected: [...s.selected, address] };
    });
  };

  const legend = (
    <div className="combined-chart__legend">
      {series.map((s) => {
        const active = selectedSet.has(s.address);
        const disabled = !active && full;
        return (
          <button
            key={s.address}
            type="button"
            className={active ? "legend-chip legend-chip--active" : "legend-chip"}
            disabled={disabled}
            title={disabled ? `Max ${maxCombinedSeries} series at once — hide another first` : s.label}
            onClick={() => toggle(s.address)}
          >
            <span className="legend-chip__dot" style={active ? { background: s.colour } : undefined} />
            <span className="legend-chip__label">{s.label}</span>
            <span className="legend-chip__value">{s.shown}</span>
          </button>
        );
      })}
    </div>
  );

  const hasValue = plottedSeries.some((s) => s.plotted.length > 0);
  if (!hasValue) {
    return (
      <div className="combined-chart">
        {legend}
        <div className="spark-wrap" ref={wrapRef}>
          <div className="spark-empty">{selected.length === 0 ? "Select at least one series above" : "No data yet"}</div>
        </div>
      </div>
    );
  }

  const plotW = Math.max(1, width - margin.left - margin.right);
  const plotH = Math.max(1, height - margin.top - margin.bottom);
  const { lo, hi } = finiteRange(plottedSeries.map((s) => s.plotted)) ?? { lo: 0, hi: 0 };
  const ticks = isBit ? [0, 1] : niceTicks(lo, hi, 5);
  const domain = chartDomain(ticks, lo, hi);
  const flat = domain.span === 0 || !Number.isFinite(domain.span);
  const xOf = (i: number) => (V <= 1 ? margin.left + plotW / 2 : margin.left + (i / (V - 1)) * plotW);
  const yOf = (v: number) => (flat ? margin.top + plotH / 2 : margin.top + plotH - ((v - domain.bottom) / domain.span) * plotH);
  // A series shorter than the read times started later: its samples are the newest reads.
  const indexOffset = (s: { plotted: number[] }) => V - s.plotted.length;

  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    if (V === 0) return;
    const left = e.currentTarget.getBoundingClientRect().left;
    const raw = V <= 1 ? 0 : Math.round(((e.clientX - left - margin.left) / plotW) * (V - 1));
    setHover(Math.min(V - 1, Math.max(0, raw)));
  };
  const hv = hover !== null && hover < V ? hover : null;
  const valueAt = (s: { plotted: number[] }, i: number): number | undefined => s.plotted[i - indexOffset(s)];

  return (
    <div className="combined-chart">
      {legend}
      <div className="spark-wrap" ref={wrapRef} style={{ height }}>
        <svg className="spark-svg" width={width} height={height} onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
          {ticks.map((t, k) => (
            <g key={k}>
              <line className="chart-axis-grid" x1={margin.left} x2={margin.left + plotW} y1={yOf(t)} y2={yOf(t)} />
              <text className="chart-axis-label" x={margin.left - 6} y={yOf(t)} textAnchor="end" dominantBaseline="middle">
                {numberText(Math.round(t * 100) / 100)}
              </text>
            </g>
          ))}
          {timeLabelSpots(V).map(({ index, anchor }) => (
            <text key={`t${index}`} className="chart-axis-label chart-time-label" x={xOf(index)} y={height - 4} textAnchor={anchor}>
              {localTimeText(historyTimestamps[index])}
            </text>
          ))}
          {plottedSeries.map((s) => {
            const off = indexOffset(s);
            if (s.plotted.length === 1)
              return Number.isFinite(s.plotted[0]) ? (
                <circle key={s.address} className="combined-dot" cx={xOf(off)} cy={yOf(s.plotted[0])} r={dotRadius} style={{ fill: s.colour }} />
              ) : null;
            const points = s.plotted
              .map((v, i) => (Number.isFinite(v) ? `${xOf(i + off)},${yOf(v)}` : null))
              .filter((p): p is string => p !== null)
              .join(" ");
            return <polyline key={s.address} className="combined-line" points={points} style={{ stroke: s.colour }} />;
          })}
          {hv !== null && (
            <g className="combined-hover">
              <line className="spark-crosshair" x1={xOf(hv)} x2={xOf(hv)} y1={margin.top} y2={margin.top + plotH} />
              {plottedSeries.map((s) => {
                const v = valueAt(s, hv);
                return v !== undefined && Number.isFinite(v) ? (
                  <circle key={s.address} className="combined-dot" cx={xOf(hv)} cy={yOf(v)} r={dotRadius} style={{ fill: s.colour }} />
                ) : null;
              })}
            </g>
          )}
        </svg>
        {hv !== null && (
          <div className="combined-tooltip" style={{ left: Math.min(xOf(hv), width - 140) }}>
            <div className="combined-tooltip__time">{localTimeText(historyTimestamps[hv])}</div>
            {plottedSeries.map((s) => {
              const v = valueAt(s, hv);
              return (
                <div key={s.address} className="combined-tooltip__row">
                  <span className="combined-tooltip__dot" style={{ background: s.colour }} />
                  <span className="combined-tooltip__label">{s.label}</span>
                  <span className="combined-tooltip__value">{v === undefined ? "" : numberText(v)}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
