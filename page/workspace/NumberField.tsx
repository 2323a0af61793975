// An integer field that also takes hexadecimal ("0x" prefix or "H" suffix)
// and clamps into its range when the user commits.
import { useLayoutEffect, useState } from "react";

const hexPrefixed = /^0[xX]([0-9a-fA-F]+)$/;
const hexSuffixed = /^([0-9a-fA-F]+)[hH]$/;
const leadingDecimal = /^[+-]?\d+/;

/** A number, or NaN when the text holds none. */
export function parseNumberText(text: string, hex: boolean): number {
  const t = text.trim();
  if (hex) {
    const m = hexPrefixed.exec(t) ?? hexSuffixed.exec(t);
    if (m) return parseInt(m[1], 16);
  }
  // Lenient: the digits up to the first non-digit, so "12.7" is 12.
  const d = leadingDecimal.exec(t);
  return d ? parseInt(d[0], 10) : NaN;
}

function clamp(n: number, min: number | undefined, max: number | undefined): number {
  if (min !== undefined && n < min) n = min;
  if (max !== undefined && n > max) n = max;
  return n;
}

export interface NumberFieldProps {
  value: number;
  min?: number;
  max?: number;
  onChange: (value: number) => void;
  disabled?: boolean;
  hex?: boolean;
}

export default function NumberField({ value, min, max, onChange, disabled, hex = false }: NumberFieldProps) {
  const [text, setText] = useState(() => String(value));

  // An outside change replaces the text unless the text already means the
  // new value (then the user's own spelling, "0x1F" say, stays).
  useLayoutEffect(() => {
    setText((t) => (parseNumberText(t, hex) === value ? t : String(value)));
  }, [value, hex]);

  const type = (next: string) => {
    setText(next);
    const n = parseNumberText(next, hex);
    if (Number.isNaN(n)) return;
    if (min !== undefined && n < min) return;
    if (max !== undefined && n > max) return;
    if (n !== value) onChange(n);
  };

  const commit = () => {
    const n = parseNumberText(text, hex);
    if (Number.isNaN(n)) {
      setText(String(value));
      return;
    }
    const c = clamp(n, min, max);
    onChange(c);
    setText(String(c));
  };

  return (
    <input
      type="text"
      value={text}
      disabled={disabled}
      inputMode={hex ? "text" : "numeric"}
      pattern={hex ? "[0-9a-fA-Fx]*" : "[0-9]*"}
      placeholder={hex ? "dec or hex, e.g. E376H" : undefined}
      title={hex ? "Desimal (mis. 58230) atau hex (mis. E376H / 0xE376)" : undefined}
      onChange={(e) => type(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
    />
  );
}
