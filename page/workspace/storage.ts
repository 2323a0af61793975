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

/**
 * A fingerprint of a stored tables text: a page that starts again after it
 * stopped takes its stored tables only when they are the ones the page
 * before it stored last.
 */
export function tablesPrint(text: string): string {
  // Two independent 32-bit mixes of every UTF-16 unit, and the length.
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return `${text.length}:${(h1 >>> 0).toString(16)}${(h2 >>> 0).toString(16).padStart(8, "0")}`;
}

/** The fingerprint of the tables as they would be stored. */
export function tabsPrint(tabs: Tab[]): string {
  return tablesPrint(storedTabsText(tabs));
}

/**
 * Stores the tables; answers the fingerprint of what was stored, or null
 * when the storage refused it (full or off), which must not stop the page.
 */
export function writeStoredTabs(tabs: Tab[]): string | null {
  const text = storedTabsText(tabs);
  try {
    localStorage.setItem(storedTabsKey, text);
  } catch {
    return null;
  }
  return tablesPrint(text);
}
