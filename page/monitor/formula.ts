// Formulas over one variable x that turn a register value into an
// engineering value, e.g. x/10 or (x-32)*5/9.
import { numberText } from "./displayModes";

export type FormulaToken =
  | { kind: "op"; op: "+" | "-" | "*" | "/" | "^" | "(" | ")" }
  | { kind: "x" }
  | { kind: "num"; value: number };

const operators = new Set(["+", "-", "*", "/", "^", "(", ")"]);

function isDigit(c: string): boolean {
  return c >= "0" && c <= "9";
}

export function tokenizeFormula(text: string): FormulaToken[] | null {
  // trim() covers blanks, tabs, line ends, no-break and other Unicode spaces.
  const s = text.trim();
  const tokens: FormulaToken[] = [];
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === " " || c === "\t") {
      i++;
    } else if (operators.has(c)) {
      tokens.push({ kind: "op", op: c as "+" });
      i++;
    } else if (c === "x" || c === "X") {
      tokens.push({ kind: "x" });
      i++;
    } else if (isDigit(c) || c === ".") {
      let end = i;
      while (end < s.length && (isDigit(s[end]) || s[end] === ".")) end++;
      const run = s.slice(i, end);
      // The longest leading decimal: digits[.digits] or .digits; the rest of
      // the run (a second point and what follows) is dropped.
      const m = /^(\d+(\.\d*)?|\.\d+)/.exec(run);
      if (!m) return null;
      tokens.push({ kind: "num", value: parseFloat(m[0]) });
      i = end;
    } else {
      return null;
    }
  }
  return tokens;
}

class Parser {
  private pos = 0;
  constructor(private readonly tokens: FormulaToken[], private readonly x: number) {}

  done(): boolean {
    return this.pos >= this.tokens.length;
  }

  private peekOp(): string | null {
    const t = this.tokens[this.pos];
    return t && t.kind === "op" ? t.op : null;
  }

  expression(): number | null {
    let left = this.term();
    if (left === null) return null;
    for (let op = this.peekOp(); op === "+" || op === "-"; op = this.peekOp()) {
      this.pos++;
      const right = this.term();
      if (right === null) return null;
      left = op === "+" ? left + right : left - right;
    }
    return left;
  }

  private term(): number | null {
    let left = this.unary();
    if (left === null) return null;
    for (let op = this.peekOp(); op === "*" || op === "/"; op = this.peekOp()) {
      this.pos++;
      const right = this.unary();
      if (right === null) return null;
      if (op === "/") {
        if (right === 0) return null;
        left = left / right;
      } else {
        left = left * right;
      }
    }
    return left;
  }

  private unary(): number | null {
    const op = this.peekOp();
    if (op === "-" || op === "+") {
      this.pos++;
      const v = this.unary();
      if (v === null) return null;
      return op === "-" ? -v : v;
    }
    return this.power();
  }

  private power(): number | null {
    const base = this.primary();
    if (base === null) return null;
    if (this.peekOp() !== "^") return base;
    this.pos++;
    const exponent = this.unary();
    if (exponent === null) return null;
    // The language's power already has the wanted special values:
    // y^0 = 1 (NaN too), 1^NaN = NaN, (±1)^±Infinity = NaN.
    return Math.pow(base, exponent);
  }

  private primary(): number | null {
    const t = this.tokens[this.pos];
    if (!t) return null;
    if (t.kind === "x") {
      this.pos++;
      return this.x;
    }
    if (t.kind === "num") {
      this.pos++;
      return t.value;
    }
    if (t.op === "(") {
      this.pos++;
      const v = this.expression();
      if (v === null || this.peekOp() !== ")") return null;
      this.pos++;
      return v;
    }
    return null;
  }
}

export function evaluateFormula(text: string, x: number): number | null {
  const tokens = tokenizeFormula(text);
  if (!tokens || tokens.length === 0) return null;
  const parser = new Parser(tokens, x);
  const v = parser.expression();
  if (v === null || !parser.done()) return null;
  return Number.isFinite(v) ? v : null;
}

export function roundFormulaResult(v: number): number {
  // Math.round sends exact halves toward +Infinity, and -0.4 to -0.
  return Math.round(v * 10000) / 10000;
}

export function formulaResultText(v: number): string {
  return numberText(roundFormulaResult(v));
}
