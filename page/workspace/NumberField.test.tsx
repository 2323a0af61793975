import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import NumberField, { parseNumberText } from "./NumberField";

describe("parseNumberText", () => {
  it.each([
    ["E376H", true, 58230],
    ["0x1A", true, 26],
    ["0XFF", true, 255],
    ["ffh", true, 255],
    ["  0x10  ", true, 16],
    ["1A", true, 1],
    ["H", true, NaN],
    ["0x", true, 0],
    ["0xg1", true, 0],
    ["12.7", false, 12],
    ["1A", false, 1],
    ["0x10", false, 0],
    ["E376H", false, NaN],
    ["1e3", false, 1],
    ["-42", false, -42],
    ["+7", false, 7],
    ["", false, NaN],
    ["   ", true, NaN],
  ])("%j (hex %s) gives %s", (text, hex, expected) => {
    expect(parseNumberText(text, hex)).toBe(expected);
  });
});

// A parent that takes every reported value, as the panels do.
function Controlled(props: { initial: number; min?: number; max?: number; hex?: boolean; report: (n: number) => void }) {
  const [value, setValue] = useState(props.initial);
  return (
    <>
      <NumberField
        value={value}
        min={props.min}
        max={props.max}
        hex={props.hex}
        onChange={(n) => {
          props.report(n);
          setValue(n);
        }}
      />
      <span data-testid="value">{value}</span>
    </>
  );
}

describe("NumberField", () => {
  it.each([
    // [label, props, typed, reported while typing, reported on commit, text after commit]
    ["hex suffix", { initial: 0, min: 0, max: 65535, hex: true }, "E376H", [58230], [58230], "58230"],
    ["hex prefix beyond max", { initial: 0, min: 0, max: 65535, hex: true }, "0x10000", [1, 16, 256, 4096], [65535], "65535"],
    ["below min", { initial: 5, min: 1, max: 247 }, "0", [], [1], "1"],
    ["same value as held", { initial: 7, min: 0, max: 100 }, "7", [], [7], "7"],
    ["H alone", { initial: 3, min: 0, max: 65535, hex: true }, "H", [], [], "3"],
    ["cleared", { initial: 42, min: 0, max: 65535 }, "", [], [], "42"],
  ])("%s", async (_label, props, typed, whileTyping, onCommit, finalText) => {
    const user = userEvent.setup();
    const report = vi.fn();
    render(<Controlled {...props} report={report} />);
    const field = screen.getByRole("textbox") as HTMLInputElement;
    await user.clear(field);
    if (typed) await user.type(field, typed);
    expect(field.value).toBe(typed);
    expect(report.mock.calls.map((c) => c[0])).toEqual(whileTyping);
    report.mockClear();
    await user.tab();
    expect(report.mock.calls.map((c) => c[0])).toEqual(onCommit);
    expect(field.value).toBe(finalText);
  });

  it("Enter commits like leaving the field", async () => {
    const user = userEvent.setup();
    const report = vi.fn();
    render(<Controlled initial={0} min={0} max={100} report={report} />);
    const field = screen.getByRole("textbox") as HTMLInputElement;
    await user.clear(field);
    await user.type(field, "250{Enter}");
    expect(report.mock.calls.at(-1)).toEqual([100]);
    expect(field.value).toBe("100");
  });

  it("an outside change keeps a spelling of the same value and replaces any other", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    const { rerender } = render(<NumberField value={1} hex onChange={onChange} />);
    const field = screen.getByRole("textbox") as HTMLInputElement;
    await user.clear(field);
    await user.type(field, "0x1F");
    expect(onChange).toHaveBeenLastCalledWith(31);
    rerender(<NumberField value={31} hex onChange={onChange} />);
    expect(field.value).toBe("0x1F");
    rerender(<NumberField value={500} hex onChange={onChange} />);
    expect(field.value).toBe("500");
  });

  it("hex switched off replaces a hex spelling", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<NumberField value={255} hex onChange={() => {}} />);
    const field = screen.getByRole("textbox") as HTMLInputElement;
    await user.clear(field);
    await user.type(field, "ffh");
    rerender(<NumberField value={255} hex onChange={() => {}} />);
    expect(field.value).toBe("ffh");
    rerender(<NumberField value={255} hex={false} onChange={() => {}} />);
    expect(field.value).toBe("255");
  });

  it.each([
    [true, "text", "[0-9a-fA-Fx]*", "dec or hex, e.g. E376H", "Desimal (mis. 58230) atau hex (mis. E376H / 0xE376)"],
    [false, "numeric", "[0-9]*", null, null],
  ])("hex %s renders its hints", (hex, inputMode, pattern, placeholder, title) => {
    render(<NumberField value={1} hex={hex} onChange={() => {}} />);
    const field = screen.getByRole("textbox");
    expect(field.getAttribute("inputmode")).toBe(inputMode);
    expect(field.getAttribute("pattern")).toBe(pattern);
    expect(field.getAttribute("placeholder")).toBe(placeholder);
    expect(field.getAttribute("title")).toBe(title);
  });
});
