// The tables kept between runs in the web view's local storage.
import type { Tab } from "../types";
import { normalizeTabs, storedTabsText } from "./project";
import { defaultConnection } from "./tabs";

export const storedTabsKey = "modbus-tabs";
const olderAliasesKey = "modbus-aliases";
const olderFormulasKey = "modbus-formulas";
const olderFormatOverridesKey = "modbus-format-overrides";

/** The key's value parsed as JSON; undefined for anything that cannot be read. */
export function readStoredJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    if (text === null || text === "") return undefined;
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function loadInitialTabs(): Tab[] {
  const stored = readStoredJson(storedTabsKey);
  if (Array.isArray(stored)) return normalizeTabs(stored, defaultConnection);
  return normalizeTabs([
    {
      name: "Table 1",
      display: {
        aliases: readStoredJson(olderAliasesKey),
        formulas: readStoredJson(olderFormulasKey),
        formatOverrides: readStoredJson(olderFormatOverridesKey),
      },
    },
  ]);
}

/** A refused write (storage full or off) must not stop the page. */
export function writeStoredTabs(tabs: Tab[]): boolean {
  try {
    localStorage.setItem(storedTabsKey, storedTabsText(tabs));
    return true;
  } catch {
    return false;
  }
}
