// The page's side of the CSV log: start through the save dialog, one row per
// successful read, and a stop of its own when the tables' layout changes.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { dialog, invoke } from "../bridge";
import type { RegisterRow, Tab } from "../types";
import { errorText } from "../monitor/engine";
import { autoStopNotice, csvHeader, csvRow, defaultLogFileName, loggingLayoutKey } from "./csvLog";

// The back end's answer to a row when no log is open.
const notLogging = "Not logging";

export interface CsvLogging {
  logging: boolean;
  loggingRef: MutableRefObject<boolean>;
  logPath: string | null;
  logError: string;
  startLogging: () => Promise<void>;
  stopLogging: () => Promise<void>;
  appendCsvRow: (timestamp: number) => void;
  /** Goes on with the log the back end still writes (a page started again after it stopped). */
  resumeLogging: (path: string) => void;
}

export function useCsvLogging(
  tabs: Tab[],
  tabsRef: MutableRefObject<Tab[]>,
  latestRows: MutableRefObject<Record<string, RegisterRow[]>>,
): CsvLogging {
  const [logging, setLogging] = useState(false);
  const loggingRef = useRef(false);
  const [logPath, setLogPath] = useState<string | null>(null);
  const [logError, setLogError] = useState("");
  const layoutAtStart = useRef("");
  // A row already on its way when a stop is asked comes back "Not logging":
  // that is the stop itself, not a failure to show. `stopAsked` holds from
  // the ask to the next start; `started` tells rows of an earlier log.
  const stopAsked = useRef(false);
  const started = useRef(0);

  const setLoggingBoth = (on: boolean) => {
    loggingRef.current = on;
    setLogging(on);
  };

  const startLogging = useCallback(async () => {
    setLogError("");
    let path: string | null;
    try {
      path = await dialog.save({
        defaultPath: defaultLogFileName(Date.now()),
        filters: [{ name: "CSV", extensions: ["csv"] }],
      });
    } catch (e) {
      setLogError(errorText(e));
      return;
    }
    if (!path) return;
    const current = tabsRef.current;
    try {
      await invoke("start_csv_log", { path, headers: csvHeader(current) });
    } catch (e) {
      setLogError(errorText(e));
      return;
    }
    layoutAtStart.current = loggingLayoutKey(current);
    stopAsked.current = false;
    started.current++;
    setLogPath(path);
    setLoggingBoth(true);
  }, [tabsRef]);

  const stopLogging = useCallback(async () => {
    stopAsked.current = true;
    try {
      await invoke("stop_csv_log");
    } catch {
      // A failed stop changes nothing the user can act on.
    }
    setLoggingBoth(false);
    setLogPath(null);
  }, []);

  // No start: the file keeps its header and rows, and the tables are the
  // ones it was started with.
  const resumeLogging = useCallback(
    (path: string) => {
      layoutAtStart.current = loggingLayoutKey(tabsRef.current);
      setLogPath(path);
      setLoggingBoth(true);
    },
    [tabsRef],
  );

  const appendCsvRow = useCallback(
    (timestamp: number) => {
      const row = csvRow(tabsRef.current, latestRows.current, timestamp);
      const log = started.current;
      invoke("append_csv_log", { row }).catch((e) => {
        const text = errorText(e);
        if (text === notLogging && (stopAsked.current || started.current !== log)) return;
        setLogError(text);
      });
    },
    [tabsRef, latestRows],
  );

  const layoutKey = loggingLayoutKey(tabs);
  useEffect(() => {
    if (logging && layoutKey !== layoutAtStart.current) {
      // Mark it stopped at once so that no row of the new layout is appended.
      loggingRef.current = false;
      void stopLogging().then(() => setLogError(autoStopNotice));
    }
  }, [logging, layoutKey, stopLogging]);

  return { logging, loggingRef, logPath, logError, startLogging, stopLogging, appendCsvRow, resumeLogging };
}
