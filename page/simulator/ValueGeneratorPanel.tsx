// The value generator's controls. Its state lives in ServerSimulator, which
// also marks the rows the generator fills.
import {
  clampInterval,
  generatorBadge,
  intervalPresets,
  intervalText,
  serverTables,
  toggleGeneratorTable,
  type GeneratorState,
} from "./serverLogic";
import TypedNumberInput from "./TypedNumberInput";

// The generator's range fields set the typed number unchanged (an empty field 0).
const typedNumber = (text: string) => Number(text);

export interface ValueGeneratorPanelProps {
  gen: GeneratorState;
  onChange: (next: GeneratorState) => void;
}

export default function ValueGeneratorPanel({ gen, onChange }: ValueGeneratorPanelProps) {
  const set = (patch: Partial<GeneratorState>) => onChange({ ...gen, ...patch });
  return (
    <div className={"random-panel" + (gen.on ? " random-panel--active" : "")}>
      <div className="random-panel__header">
        <span className="random-panel__title">⚡ Random Data Generator</span>
        <label className="random-toggle">
          <input
            type="checkbox"
            aria-label="Random Data Generator"
            checked={gen.on}
            onChange={(e) => set({ on: e.target.checked })}
          />
          <span className="random-toggle__track">
            <span className="random-toggle__thumb" />
          </span>
          <span className="random-toggle__label">{gen.on ? "ON" : "OFF"}</span>
        </label>
      </div>
      <div className="random-panel__body">
        <div className="random-panel__row">
          <span className="random-panel__label">Interval</span>
          {intervalPresets.map((ms) => (
            <button
              key={ms}
              type="button"
              className={"random-preset" + (gen.interval === ms ? " random-preset--active" : "")}
              onClick={() => set({ interval: ms })}
            >
              {intervalText(ms)}
            </button>
          ))}
          <TypedNumberInput
            className="random-interval-input"
            min={100}
            max={60000}
            title="Custom interval (ms)"
            value={gen.interval}
            toValue={(text) => clampInterval(Number(text))}
            onValue={(interval) => set({ interval })}
          />
          <span className="random-unit">ms</span>
        </div>
        <div className="random-panel__row">
          <span className="random-panel__label">Address range</span>
          <TypedNumberInput
            className="random-addr-input"
            min={0}
            max={65535}
            placeholder="Start"
            value={gen.start}
            toValue={typedNumber}
            onValue={(start) => set({ start })}
          />
          <span className="random-sep">+</span>
          <TypedNumberInput
            className="random-addr-input"
            min={1}
            max={65536}
            placeholder="Count"
            value={gen.count}
            toValue={typedNumber}
            onValue={(count) => set({ count })}
          />
          <span className="random-unit">regs</span>
        </div>
        <div className="random-panel__row">
          <span className="random-panel__label">Value range</span>
          <TypedNumberInput
            className="random-addr-input"
            min={0}
            max={65535}
            placeholder="Min"
            value={gen.min}
            toValue={typedNumber}
            onValue={(min) => set({ min })}
          />
          <span className="random-sep">–</span>
          <TypedNumberInput
            className="random-addr-input"
            min={0}
            max={65535}
            placeholder="Max"
            value={gen.max}
            toValue={typedNumber}
            onValue={(max) => set({ max })}
          />
        </div>
        <div className="random-panel__row">
          <span className="random-panel__label">Apply to</span>
          {serverTables.map((t) => (
            <label key={t.key} className="random-type-check">
              <input
                type="checkbox"
                checked={gen.tables.includes(t.key)}
                onChange={() => set({ tables: toggleGeneratorTable(gen.tables, t.key) })}
              />
              {t.label}
            </label>
          ))}
        </div>
        {gen.on && <div className="random-active-badge">{generatorBadge(gen)}</div>}
      </div>
    </div>
  );
}
