import { useRef, useState, type MouseEvent } from "react";
import { numberText } from "../displayModes";
import { localTimeText } from "../localTime";
import { chartDomain, finiteRange, niceTicks, timeLabelSpots } from "./chartMath";
import { useObservedWidth } from "./useObservedWidth";

export interface SparklineProps {
  values: readonly number[];
  rawValues?: readonly number[];
  timestamps: readonly number[];
  height?: number;
  showAxes?: boolean;
  isBit?: boolean;
}

const axisMargins = { left: 48, right: 8, top: 8, bottom: 20 };
const noMargins = { left: 0, right: 0, top: 0, bottom: 0 };
const dotRadius = 3.5;

// Histories and read times are both cut to their newest entries, so sample i
// of n belongs to the read n - i from the end.
export function sampleTimestamp(timestamps: readonly number[], n: number, i: number): number | undefined {
  return timestamps[timestamps.length - n + i];
}

export function Sparkline({ values, rawValues, timestamps, height = 56, showAxes = false, isBit = false }: SparklineProps) {
  const wrapRef = useRef<HTMLDivElement>(null);
  const width = useObservedWidth(wrapRef, 200);
  const [hover, setHover] = useState<number | null>(null);
  const n = values.length;

  if (n === 0) {
    return (
      <div className="spark-wrap" ref={wrapRef} style={{ height }}>
        <div className="spark-empty">No data yet</div>
      </div>
    );
  }

  const m = showAxes ? axisMargins : noMargins;
  const plotW = Math.max(1, width - m.left - m.right);
  const plotH = Math.max(1, height - m.top - m.bottom);
  const { lo, hi } = finiteRange([values]) ?? { lo: 0, hi: 0 };
  const ticks = showAxes ? (isBit ? [0, 1] : niceTicks(lo, hi, 4)) : [];
  const domain = chartDomain(ticks, lo, hi);
  const flat = domain.span === 0 || !Number.isFinite(domain.span);
  const inset = flat ? plotH / 2 : showAxes ? 0 : 0.12 * plotH;
  const xOf = (i: number) => (n === 1 ? m.left + plotW / 2 : m.left + (i / (n - 1)) * plotW);
  const yOf = (v: number) =>
    flat ? m.top + plotH / 2 : m.top + plotH - inset - ((v - domain.bottom) / domain.span) * (plotH - 2 * inset);

  const points = values
    .map((v, i) => (Number.isFinite(v) ? `${xOf(i)},${yOf(v)}` : null))
    .filter((p): p is string => p !== null);

  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    const left = e.currentTarget.getBoundingClientRect().left;
    const raw = n === 1 ? 0 : Math.round(((e.clientX - left - m.left) / plotW) * (n - 1));
    setHover(Math.min(n - 1, Math.max(0, raw)));
  };

  const hv = hover !== null && hover < n ? hover : null;
  let tooltip: string | null = null;
  if (hv !== null) {
    const v = values[hv];
    tooltip = numberText(v);
    const raw = rawValues?.[hv];
    // -0 and 0 are one value here: both read "0".
    if (rawValues && raw !== undefined && raw !== v) tooltip += ` (raw ${numberText(raw)})`;
    const ts = sampleTimestamp(timestamps, n, hv);
    if (ts !== undefined) tooltip += ` · ${localTimeText(ts)}`;
  }
  const hoverY = hv !== null && Number.isFinite(values[hv]) ? yOf(values[hv]) : m.top + plotH / 2;

  return (
    <div className="spark-wrap" ref={wrapRef} style={{ height }}>
      <svg className="spark-svg" width={width} height={height} onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
        {ticks.map((t, k) => (
          <g key={k}>
            <line className="chart-axis-grid" x1={m.left} x2={m.left + plotW} y1={yOf(t)} y2={yOf(t)} />
            <text className="chart-axis-label" x={m.left - 6} y={yOf(t)} textAnchor="end" dominantBaseline="middle">
              {numberText(Math.round(t))}
            </text>
          </g>
        ))}
        {showAxes &&
          timeLabelSpots(n).map(({ index, anchor }) => {
            const ts = sampleTimestamp(timestamps, n, index);
            return (
              <text key={`t${index}`} className="chart-axis-label chart-time-label" x={xOf(index)} y={height - 4} textAnchor={anchor}>
                {ts === undefined ? "" : localTimeText(ts)}
              </text>
            );
          })}
        {n > 1 ? (
          <polyline className="spark-line" points={points.join(" ")} />
        ) : (
          points.length > 0 && <circle className="spark-dot" cx={xOf(0)} cy={yOf(values[0])} r={dotRadius} />
        )}
        {hv !== null && (
          <g className="spark-hover">
            <line className="spark-crosshair" x1={xOf(hv)} x2={xOf(hv)} y1={m.top} y2={m.top + plotH} />
            <circle className="spark-dot" cx={xOf(hv)} cy={hoverY} r={dotRadius} />
          </g>
        )}
      </svg>
      {hv !== null && tooltip !== null && (
        <div className="spark-tooltip" style={{ left: xOf(hv), top: hoverY - 8 }}>
          {tooltip}
        </div>
      )}
    </div>
  );
}
