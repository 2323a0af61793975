// The one JSON message published after every successful read: the latest
// decoded value of every register group of every table that has been read.
import type { RegisterRow, Tab } from "../types";
import { decodeValue, groupRegisters, numberText } from "../monitor/displayModes";
import { evaluateFormula, roundFormulaResult } from "../monitor/formula";
import { utcTimeText } from "./csvLog";

export function mqttRegisterLabel(startAddress: number, count: number): string {
  return count > 1 ? `Addr ${startAddress}-${startAddress + count - 1}` : `Addr ${startAddress}`;
}

export function mqttRegisters(
  tabs: readonly Tab[],
  latestRows: Readonly<Record<string, readonly RegisterRow[]>>,
): Map<string, number> {
  const several = tabs.length >= 2;
  // A Map keeps first-occurrence order; a relabelled member keeps its place.
  const registers = new Map<string, number>();
  for (const tab of tabs) {
    const rows = latestRows[tab.id];
    if (!rows) continue;
    const groups =
      tab.modbus.function_code === 1 || tab.modbus.function_code === 2
        ? rows.map((r) => ({ startAddress: r.address, regs: [r.value], value: r.value }))
        : groupRegisters(rows, tab.displayMode, tab.formatOverrides).map((g) => ({
            startAddress: g.startAddress,
            regs: g.regs,
            value: decodeValue(g.regs, g.mode),
          }));
    for (const g of groups) {
      const alias = tab.aliases[g.startAddress];
      const base = mqttRegisterLabel(g.startAddress, g.regs.length);
      const label = typeof alias === "string" && alias !== "" ? alias : several ? `${tab.name} ${base}` : base;
      const formula = tab.formulas[g.startAddress];
      let value = g.value;
      if (typeof formula === "string" && formula !== "") {
        const result = evaluateFormula(formula, g.value);
        if (result !== null) value = roundFormulaResult(result);
      }
      registers.set(label, value);
    }
  }
  return registers;
}

const canonicalIndex = /^(0|[1-9][0-9]*)$/;

function isIndexLabel(label: string): boolean {
  return canonicalIndex.test(label) && Number(label) < 4294967295;
}

/** Compact JSON; canonical integer labels first in ascending order, then the rest as they came. */
export function mqttPayload(clientId: string, timestamp: number, registers: Map<string, number>): string {
  const labels = [...registers.keys()];
  const ordered = [
    ...labels.filter(isIndexLabel).sort((a, b) => Number(a) - Number(b)),
    ...labels.filter((l) => !isIndexLabel(l)),
  ];
  const members = ordered.map((label) => {
    const v = registers.get(label)!;
    return `${JSON.stringify(label)}:${Number.isFinite(v) ? numberText(v) : "null"}`;
  });
  return `{"client_id":${JSON.stringify(clientId)},"timestamp":${JSON.stringify(utcTimeText(timestamp))},"registers":{${members.join(",")}}}`;
}
