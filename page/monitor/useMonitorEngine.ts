// The page's live-data engine: one runtime per tab, the read step, polling
// and connecting. State lives in the root component; timers and answers read
// the latest values through references so they never act on a stale render.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { invoke } from "../bridge";
import { every } from "../clock";
import type { ModbusConfig, ReadResult, RegisterRow, Tab, TabRuntime } from "../types";
import {
  clearedData,
  clearedRuntime,
  errorText,
  fileFailure,
  fileCounts,
  historyLimit,
  initialTabRuntime,
  pollTimersKey as timersKeyOf,
  rangeKey,
  rowsFromData,
  runtimeOf,
  sameGlance,
  withHistory,
  type Reading,
} from "./engine";

/**
 * What the read step hands a reading to after filing it. Logging and
 * publishing fill this in; until then every member may be absent.
 */
export interface ReadingHooks {
  logging?: boolean;
  appendCsvRow?: (timestamp: number) => unknown;
  mqttConnected?: boolean;
  publishReading?: (timestamp: number) => unknown;
}

export interface MonitorOptions {
  /** The frame's own reference to the latest tab list, when it keeps one. */
  tabsRef?: MutableRefObject<Tab[]>;
  /** Shared with the reading hooks, which build their rows from it. */
  latestRows?: MutableRefObject<Record<string, RegisterRow[]>>;
  /** Hooks as they are in this render. */
  hooks?: ReadingHooks;
  /** Or hooks filled in later in the render (read when a reading is filed). */
  hooksRef?: MutableRefObject<ReadingHooks | undefined>;
  /**
   * Whether the view draws this tab's runtime in full now. A change to a tab
   * not drawn renders nothing unless it changes the glance that every tab
   * shows; without this every change renders.
   */
  isShown?: (id: string) => boolean;
}

export interface MonitorEngine {
  /** As of this render; a tab not shown may lag in its history. */
  runtimes: Record<string, TabRuntime>;
  /** A tab's runtime as it is now, history included. */
  runtimeOf(id: string): TabRuntime;
  polling: boolean;
  latestRows: MutableRefObject<Record<string, RegisterRow[]>>;
  readsInFlight: MutableRefObject<Set<string>>;
  pollTimersKey: string;
  anyTabConnected: boolean;
  anyTabConnecting: boolean;
  /** Some tab, of any kind, has rows. */
  hasData: boolean;
  updateRuntime(id: string, fn: (rt: TabRuntime) => TabRuntime): void;
  isTabConnected(id: string): boolean;
  readTab(id: string, force?: boolean): void;
  startPolling(): void;
  stopPolling(): void;
  clearAllRuntime(): void;
  connectTab(tab: Tab): Promise<void>;
  disconnectTab(id: string): void;
  /** A closed tab leaves nothing behind. */
  forgetTab(id: string): void;
  /** Opening a project starts every table afresh. */
  forgetAll(): void;
}

/** How long a sent request's count waits for its answer before it is drawn alone. */
export const txDrawDelayMs = 50;

function callHook(hook: ((timestamp: number) => unknown) | undefined, timestamp: number): void {
  if (!hook) return;
  // A hook shows its own failures; none of them may disturb the read step.
  try {
    const result = hook(timestamp);
    if (result instanceof Promise) result.catch(() => {});
  } catch {
    /* shown by the hook's owner */
  }
}

/** Some tab whose runtime changed is drawn in full, or shows a new glance. */
function changesView(
  prev: Record<string, TabRuntime>,
  next: Record<string, TabRuntime>,
  isShown: ((id: string) => boolean) | undefined,
): boolean {
  if (!isShown) return true;
  for (const id in prev) if (!(id in next)) return true;
  for (const id in next) {
    const a = prev[id];
    const b = next[id];
    if (a === b) continue;
    if (a === undefined || isShown(id) || !sameGlance(a, b)) return true;
  }
  return false;
}

export function useMonitorEngine(tabs: Tab[], options: MonitorOptions = {}): MonitorEngine {
  // The runtimes live in the reference, always current; a render is asked
  // for only when the view would draw something new. A hidden tab's reading
  // then costs no render of the frame.
  const runtimesRef = useRef<Record<string, TabRuntime>>({});
  const [, setDrawn] = useState(0);
  const [polling, setPolling] = useState(false);

  const ownTabsRef = useRef(tabs);
  ownTabsRef.current = tabs;
  const tabsRef = options.tabsRef ?? ownTabsRef;
  const isShownRef = useRef(options.isShown);
  isShownRef.current = options.isShown;

  // Readings of tabs not drawn, whose history waits until it is seen: their
  // bounded lists are then built once instead of at every reading.
  const unfolded = useRef(new Map<string, Reading[]>());
  const fold = (id: string) => {
    const readings = unfolded.current.get(id);
    if (!readings) return;
    unfolded.current.delete(id);
    const rt = runtimesRef.current[id];
    if (rt) runtimesRef.current = { ...runtimesRef.current, [id]: withHistory(rt, readings) };
  };
  // A tab drawn in this render gets what waited first.
  for (const id of [...unfolded.current.keys()]) if (options.isShown?.(id) !== false) fold(id);
  const runtimes = runtimesRef.current;
  const pollingRef = useRef(polling);
  pollingRef.current = polling;
  const ownHooksRef = useRef<ReadingHooks | undefined>(undefined);
  ownHooksRef.current = options.hooks;
  const hooksRef = options.hooksRef ?? ownHooksRef;

  const ownLatestRows = useRef<Record<string, RegisterRow[]>>({});
  const latestRows = options.latestRows ?? ownLatestRows;
  const readsInFlight = useRef<Set<string>>(new Set());
  const lastRangeKeys = useRef<Map<string, string>>(new Map());

  // Updates counted now but drawn with the next one: a request's count goes
  // out with its answer, so one reading is one render. Every change of the
  // runtimes applies them first, in order; a slow answer lets them show
  // after txDrawDelayMs on their own.
  const deferred = useRef<{ id: string; fn: (rt: TabRuntime) => TabRuntime }[]>([]);
  const deferTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const changeRuntimes = useCallback((change: (prev: Record<string, TabRuntime>) => Record<string, TabRuntime>) => {
    const queued = deferred.current;
    deferred.current = [];
    if (deferTimer.current !== null) clearTimeout(deferTimer.current);
    deferTimer.current = null;
    const prev = runtimesRef.current;
    let next = prev;
    for (const { id, fn } of queued) next = { ...next, [id]: fn(next[id] ?? initialTabRuntime) };
    next = change(next);
    if (next === prev) return;
    runtimesRef.current = next;
    if (changesView(prev, next, isShownRef.current)) setDrawn((n) => n + 1);
  }, []);

  const updateRuntime = useCallback(
    (id: string, fn: (rt: TabRuntime) => TabRuntime) =>
      changeRuntimes((prev) => ({ ...prev, [id]: fn(prev[id] ?? initialTabRuntime) })),
    [changeRuntimes],
  );

  const deferRuntime = useCallback(
    (id: string, fn: (rt: TabRuntime) => TabRuntime) => {
      deferred.current.push({ id, fn });
      if (deferTimer.current === null) deferTimer.current = setTimeout(() => changeRuntimes((prev) => prev), txDrawDelayMs);
    },
    [changeRuntimes],
  );
  useEffect(
    () => () => {
      if (deferTimer.current !== null) clearTimeout(deferTimer.current);
    },
    [],
  );

  const findTab = useCallback((id: string): Tab | undefined => tabsRef.current.find((t) => t.id === id), [tabsRef]);

  const readTab = useCallback((id: string, force = false) => {
    const tab = findTab(id);
    if (!tab || readsInFlight.current.has(id)) return;
    if (!force && runtimeOf(runtimesRef.current, id).connStatus !== "connected") return;

    readsInFlight.current.add(id);
    const request: ModbusConfig = { ...tab.modbus };
    deferRuntime(id, (rt) => ({ ...rt, txCount: rt.txCount + 1 }));

    invoke<ReadResult>("read_modbus", { connection: tab.connection, config: request })
      .then(
        (result) => {
          const now = findTab(id);
          if (!now || rangeKey(now.modbus) !== rangeKey(request)) return;
          if (result.success) {
            const rows = rowsFromData(result.data ?? [], request);
            latestRows.current[id] = rows;
            const readings = unfolded.current.get(id) ?? [];
            readings.push({ rows, timestamp: result.timestamp });
            if (readings.length > historyLimit) readings.shift();
            if (isShownRef.current?.(id) !== false) {
              unfolded.current.delete(id);
              updateRuntime(id, (rt) => withHistory(fileCounts(rt, rows, result.timestamp), readings));
            } else {
              unfolded.current.set(id, readings);
              updateRuntime(id, (rt) => fileCounts(rt, rows, result.timestamp));
            }
            const h = hooksRef.current;
            if (h?.logging) callHook(h.appendCsvRow, result.timestamp);
            if (h?.mqttConnected) callHook(h.publishReading, result.timestamp);
          } else {
            updateRuntime(id, (rt) => fileFailure(rt, result.error));
          }
        },
        (e: unknown) => {
          // A closed tab gets no entry back; a changed range still counts
          // the rejection, as nothing of the old range is shown by it.
          if (!findTab(id)) return;
          updateRuntime(id, (rt) => fileFailure(rt, errorText(e)));
        },
      )
      .finally(() => {
        readsInFlight.current.delete(id);
      });
  }, [updateRuntime, deferRuntime, findTab, latestRows, hooksRef]);

  const readTabRef = useRef(readTab);
  readTabRef.current = readTab;

  const startPolling = useCallback(() => {
    setPolling(true);
    pollingRef.current = true;
    for (const tab of tabsRef.current) readTabRef.current(tab.id);
  }, [tabsRef]);

  const stopPolling = useCallback(() => {
    setPolling(false);
    pollingRef.current = false;
  }, []);

  const clearAllRuntime = useCallback(() => {
    changeRuntimes((prev) => {
      const next: Record<string, TabRuntime> = {};
      for (const [id, rt] of Object.entries(prev)) next[id] = clearedRuntime(rt);
      return next;
    });
    unfolded.current.clear();
    latestRows.current = {};
  }, [changeRuntimes, latestRows]);

  const connectTab = useCallback(async (tab: Tab) => {
    const wasPolling = pollingRef.current;
    const id = tab.id;
    updateRuntime(id, (rt) => ({ ...rt, connStatus: "connecting", connError: "" }));
    try {
      if (tab.connection.mode === "rtu") {
        await invoke("connect_serial", { config: tab.connection.serial });
      } else {
        await invoke("connect_tcp", { config: tab.connection.tcp });
      }
    } catch (e) {
      if (findTab(id)) updateRuntime(id, (rt) => ({ ...rt, connStatus: "error", connError: errorText(e) }));
      return;
    }
    if (!findTab(id)) return;
    updateRuntime(id, (rt) => ({ ...rt, connStatus: "connected" }));
    if (wasPolling) readTabRef.current(id);
  }, [updateRuntime, findTab]);

  const disconnectTab = useCallback((id: string) => {
    updateRuntime(id, (rt) => ({ ...rt, connStatus: "disconnected", connError: "" }));
  }, [updateRuntime]);

  const forgetTab = useCallback((id: string) => {
    changeRuntimes((prev) => {
      if (!(id in prev)) return prev;
      const next = { ...prev };
      delete next[id];
      return next;
    });
    unfolded.current.delete(id);
    delete latestRows.current[id];
  }, [changeRuntimes, latestRows]);

  const forgetAll = useCallback(() => {
    changeRuntimes(() => ({}));
    unfolded.current.clear();
    latestRows.current = {};
  }, [changeRuntimes, latestRows]);

  // A changed function code, start address or quantity empties the tab's
  // data at once, so rows of the old range never reach a view.
  useEffect(() => {
    const keys = new Map(tabs.map((t) => [t.id, rangeKey(t.modbus)] as const));
    for (const [id, key] of keys) {
      const old = lastRangeKeys.current.get(id);
      if (old !== undefined && old !== key) {
        updateRuntime(id, clearedData);
        unfolded.current.delete(id);
        delete latestRows.current[id];
      }
    }
    lastRangeKeys.current = keys;
  }, [tabs, updateRuntime, latestRows]);

  const timersKey = timersKeyOf(tabs, runtimes);
  const anyTabConnected = tabs.some((t) => runtimeOf(runtimes, t.id).connStatus === "connected");
  const anyTabConnecting = tabs.some((t) => runtimeOf(runtimes, t.id).connStatus === "connecting");

  // One interval per connected tab; any change of the set or of a period
  // restarts every period from now.
  useEffect(() => {
    if (!polling) return;
    const stops = tabsRef.current
      .filter((t) => runtimeOf(runtimesRef.current, t.id).connStatus === "connected")
      .map((t) => {
        const id = t.id;
        return every(t.modbus.poll_interval_ms, () => readTabRef.current(id));
      });
    return () => stops.forEach((stop) => stop());
  }, [polling, timersKey, tabsRef]);

  useEffect(() => {
    if (polling && !anyTabConnected) {
      setPolling(false);
      pollingRef.current = false;
    }
  }, [polling, anyTabConnected]);

  const hasData = useMemo(() => Object.values(runtimes).some((rt) => rt.rows.length > 0), [runtimes]);

  const isTabConnected = useCallback(
    (id: string) => runtimesRef.current[id]?.connStatus === "connected",
    [],
  );

  return {
    runtimes,
    runtimeOf: (id: string) => {
      fold(id);
      return runtimeOf(runtimesRef.current, id);
    },
    polling,
    latestRows,
    readsInFlight,
    pollTimersKey: timersKey,
    anyTabConnected,
    anyTabConnecting,
    hasData,
    updateRuntime,
    isTabConnected,
    readTab,
    startPolling,
    stopPolling,
    clearAllRuntime,
    connectTab,
    disconnectTab,
    forgetTab,
    forgetAll,
  };
}
