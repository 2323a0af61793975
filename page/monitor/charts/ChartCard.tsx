import { numberText } from "../displayModes";
import { evaluateFormula, roundFormulaResult } from "../formula";
import { applyFormulaToSeries, seriesRange } from "./chartMath";
import { ExpandIcon } from "./ExpandIcon";
import { Sparkline } from "./Sparkline";

export interface ChartCardProps {
  address: number;
  label: string;
  currentValue: number;
  isBit: boolean;
  values: readonly number[];
  timestamps: readonly number[];
  formula?: string;
  expanded: boolean;
  onToggleExpand: () => void;
}

export function ChartCard({ address, label, currentValue, isBit, values, timestamps, formula, expanded, onToggleExpand }: ChartCardProps) {
  // Validity for the current value decides for the whole card.
  const result = formula ? evaluateFormula(formula, currentValue) : null;
  const valid = result !== null;
  const shown = valid
    ? numberText(roundFormulaResult(result))
    : isBit
      ? currentValue !== 0 ? "1" : "0"
      : numberText(currentValue);
  const series = valid ? applyFormulaToSeries(formula, values) : values;
  const range = series.length > 0 && (!isBit || valid) ? seriesRange(series) : null;

  return (
    <div className={expanded ? "chart-card chart-card--expanded" : "chart-card"}>
      <div className="chart-card__header">
        <div className="chart-card__title">
          <span className="chart-card__label" title={label}>
            {label}
          </span>
          <span className={valid ? "chart-card__value chart-card__value--scaled" : "chart-card__value"}>{shown}</span>
          {valid && (
            <span className="chart-card__raw" title="Raw register value">
              raw {numberText(currentValue)}
            </span>
          )}
        </div>
        <button
          type="button"
          className="chart-card__expand-btn"
          title={expanded ? "Collapse" : "Expand for detail"}
          onClick={onToggleExpand}
        >
          <ExpandIcon expanded={expanded} />
        </button>
      </div>
      <Sparkline
        values={series}
        rawValues={values}
        timestamps={timestamps}
        height={expanded ? 240 : 56}
        showAxes={expanded}
        isBit={isBit && !valid}
      />
      <div className="chart-card__footer">
        <span className="chart-card__addr">Addr {address}</span>
        {range && (
          <span className="chart-card__minmax">
            Min {numberText(range.lo)} · Max {numberText(range.hi)}
          </span>
        )}
      </div>
    </div>
  );
}
