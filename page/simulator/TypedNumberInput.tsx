// A number input of the simulator view that shows what is typed, an empty
// field included, and sets the value its text stands for. The value a text
// stands for may differ from the text (an interval typed as 50 sets 100), so
// the text is replaced only when it no longer stands for the value, as after
// a preset or a switch elsewhere.
import { useState, type InputHTMLAttributes } from "react";

export interface TypedNumberInputProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type"> {
  value: number;
  /** The value a text sets; an empty text is passed as "". */
  toValue: (text: string) => number;
  onValue: (value: number) => void;
  /** Leaving the field or Enter replaces the typed text by the value it set. */
  showValueOnCommit?: boolean;
}

export default function TypedNumberInput({ value, toValue, onValue, showValueOnCommit, ...rest }: TypedNumberInputProps) {
  const [text, setText] = useState(() => String(value));
  let shown = text;
  if (toValue(text) !== value) {
    shown = String(value);
    setText(shown);
  }
  return (
    <input
      {...rest}
      type="number"
      value={shown}
      onChange={(e) => {
        setText(e.target.value);
        onValue(toValue(e.target.value));
      }}
      onBlur={(e) => {
        if (showValueOnCommit) setText(String(value));
        rest.onBlur?.(e);
      }}
      onKeyDown={(e) => {
        if (showValueOnCommit && e.key === "Enter") setText(String(value));
        rest.onKeyDown?.(e);
      }}
    />
  );
}
