// Pieces both kinds of chart share: formula scaling of a series, nice tick
// values, the vertical domain, and where the time labels go.
import { evaluateFormula, roundFormulaResult } from "../formula";

export function applyFormulaToSeries(formula: string | null | undefined, samples: readonly number[]): number[] {
  if (!formula) return samples.slice();
  return samples.map((v) => {
    const r = evaluateFormula(formula, v);
    return r === null ? v : roundFormulaResult(r);
  });
}

export function niceNumber(v: number, round: boolean): number {
  if (v === 0) return 0;
  const e = Math.floor(Math.log10(v));
  const p = Math.pow(10, e);
  const f = v / p;
  let m: number;
  if (round) m = f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10;
  else m = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return m * p;
}

// Bounds the walk: 1-2-5 steps over a range never need more than a dozen
// ticks, so anything past this is a step lost in the doubles' spacing.
const maxTicks = 64;

function roundTo6(t: number): number {
  const scaled = t * 1e6;
  // Past about 1.8e302 the scaling overflows; six decimals are moot there.
  return Number.isFinite(scaled) ? Math.round(scaled) / 1e6 : t;
}

export function niceTicks(low: number, high: number, count = 4): number[] {
  if (low === high) return [low];
  if (!Number.isFinite(low) || !Number.isFinite(high) || !Number.isFinite(high - low)) return [low];
  const range = niceNumber(high - low, false);
  const step = niceNumber(range / (count - 1), true);
  const first = Math.floor(low / step) * step;
  const last = Math.ceil(high / step) * step;
  const ticks: number[] = [];
  let t = first;
  while (t <= last + step / 2 && ticks.length < maxTicks) {
    ticks.push(roundTo6(t));
    const next = t + step;
    // Too large a magnitude for the step: the running value stalls.
    if (next === t) return [roundTo6(first)];
    t = next;
  }
  return ticks;
}

export interface Domain {
  bottom: number;
  top: number;
  span: number;
}

export function chartDomain(ticks: readonly number[], lo: number, hi: number): Domain {
  const bottom = ticks.length >= 2 ? ticks[0] : lo;
  const top = ticks.length >= 2 ? ticks[ticks.length - 1] : hi;
  return { bottom, top, span: top - bottom };
}

export interface TimeLabelSpot {
  index: number;
  anchor: "start" | "middle" | "end";
}

export function timeLabelSpots(n: number): TimeLabelSpot[] {
  if (n <= 0) return [];
  const c = Math.min(5, n);
  const spots: TimeLabelSpot[] = [];
  const seen = new Set<number>();
  for (let j = 0; j < c; j++) {
    const index = c === 1 ? 0 : Math.round((j / (c - 1)) * (n - 1));
    if (seen.has(index)) continue;
    seen.add(index);
    spots.push({ index, anchor: index === 0 ? "start" : index === n - 1 ? "end" : "middle" });
  }
  return spots;
}

// Least and greatest finite value; a formula can scale a sample past the
// largest double, and such a sample is left out of the scale and the line.
export function finiteRange(series: readonly (readonly number[])[]): { lo: number; hi: number } | null {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series)
    for (const v of s) {
      if (!Number.isFinite(v)) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  return lo <= hi ? { lo, hi } : null;
}

// Least and greatest sample as the card's footer states them: a sample that
// a formula scaled past the largest double counts as the infinity it is.
export function seriesRange(series: readonly number[]): { lo: number; hi: number } | null {
  let lo = Infinity;
  let hi = -Infinity;
  let any = false;
  for (const v of series) {
    if (Number.isNaN(v)) continue;
    any = true;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return any ? { lo, hi } : null;
}
