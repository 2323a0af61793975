// A page that starts again after the one before it stopped (its web process
// ended, or its views threw and Reload was pressed) takes up what that page
// was running, through the same steps as the user's clicks, and says so in a
// notice that stays until it is dismissed or the next save or open. What the
// page runs, and the fingerprint of the tables it stored, go to the back end
// as they change, since the page itself keeps nothing across a stop.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { invoke } from "../bridge";
import type { Tab, TabRuntime } from "../types";
import { runtimeOf } from "../monitor/engine";
import { writeStoredTabs } from "./storage";
import { fileNameOf } from "./project";
import type { PageStart, RunningState } from "./useProject";

export interface RestartSteps {
  tabsRef: MutableRefObject<Tab[]>;
  connectTab: (tab: Tab) => Promise<void>;
  isTabConnected: (id: string) => boolean;
  startPolling: () => void;
  resumeLogging: (path: string) => void;
  resumeBroker: (status: unknown) => void;
}

export interface Restart {
  /** The lasting notice's text, or empty. */
  notice: string;
  dismiss: () => void;
  onStarted: (start: PageStart) => void;
  onSavedOrOpened: () => void;
}

/** What the notice says about a start after a stop. */
export function restartNoticeText(start: PageStart, resumed: string[], stopped: string[]): string {
  const when = new Date(start.stoppedAt ?? 0).toLocaleString();
  let text = `The page stopped at ${when} and started again.`;
  if (start.taken) {
    if (resumed.length > 0) text += ` What it was running goes on: ${joined(resumed)}.`;
    return text;
  }
  text += " The tables kept in local storage were not the last ones the page had, so they were not used";
  if (start.reopened) {
    text += `: ${fileNameOf(start.reopened)} was opened again from its file, and changes not saved before the stop are lost.`;
  } else if (start.reopenError) {
    text += `, and the project file could not be opened again (${start.reopenError}): the tables shown are older and belong to no file.`;
  } else {
    text += ": the tables shown are older and belong to no file.";
  }
  text += stopped.length > 0 ? ` Nothing was resumed: ${joined(stopped)}.` : " Nothing was resumed.";
  return text;
}

function joined(parts: string[]): string {
  return parts.length < 2 ? parts.join("") : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

/** The tables' places of the connected tabs, and the polling flag. */
function runningOf(tabs: Tab[], runtimes: Record<string, TabRuntime>, polling: boolean): RunningState {
  const connected: number[] = [];
  tabs.forEach((t, i) => {
    if (runtimeOf(runtimes, t.id).connStatus === "connected") connected.push(i);
  });
  return { connected, polling };
}

export function useRestart(
  tabs: Tab[],
  runtimes: Record<string, TabRuntime>,
  polling: boolean,
  steps: RestartSteps,
): Restart {
  const [notice, setNotice] = useState("");
  const stepsRef = useRef(steps);
  stepsRef.current = steps;

  // Nothing is reported before the back end has told this page what the one
  // before left: a report now would overwrite it.
  const reporting = useRef(false);
  const print = useRef<string | null>(null);
  const running = runningOf(tabs, runtimes, polling);
  const runningKey = keyOf(running);
  const runningRef = useRef(running);
  runningRef.current = running;
  const lastSent = useRef("");
  const report = useCallback(() => {
    if (!reporting.current) return;
    const sent = `${print.current}|${keyOf(runningRef.current)}`;
    if (sent === lastSent.current) return;
    lastSent.current = sent;
    invoke("set_page_state", { tables: print.current, running: runningRef.current }).catch(() => {});
  }, []);

  // Every change of the list, and the first render, is kept for the next run.
  useEffect(() => {
    print.current = writeStoredTabs(tabs);
    report();
  }, [tabs, report]);
  useEffect(report, [runningKey, report]);

  const onStarted = useCallback(
    (start: PageStart) => {
      const begin = async () => {
        if (start.stoppedAt === null) return;
        const s = stepsRef.current;
        const resumed: string[] = [];
        const stopped: string[] = [];
        if (!start.taken) {
          // The tables they ran for are not the ones shown: nothing goes on.
          if (start.log) {
            await invoke("stop_csv_log").catch(() => {});
            stopped.push("the CSV log was stopped");
          }
          if (start.mqtt) {
            await invoke("disconnect_mqtt").catch(() => {});
            stopped.push("the MQTT connection was ended");
          }
          setNotice(restartNoticeText(start, resumed, stopped));
          return;
        }
        // The log first, so that the first reading is a row of it.
        if (start.log) {
          s.resumeLogging(start.log);
          resumed.push(`logging to ${start.log}`);
        }
        if (start.mqtt) {
          s.resumeBroker(start.mqtt.status);
          resumed.push("MQTT publishing");
        }
        const tabsNow = s.tabsRef.current;
        const toConnect = start.running.connected.map((i) => tabsNow[i]).filter((t): t is Tab => t !== undefined);
        if (toConnect.length > 0) resumed.push(toConnect.length === 1 ? "1 connected table" : `${toConnect.length} connected tables`);
        if (start.running.polling && toConnect.length > 0) resumed.push("polling");
        setNotice(restartNoticeText(start, resumed, stopped));
        // A tab that cannot connect shows its error as a connect does.
        await Promise.all(toConnect.map((t) => s.connectTab(t)));
        const c = stepsRef.current;
        if (start.running.polling && c.tabsRef.current.some((t) => c.isTabConnected(t.id))) c.startPolling();
      };
      void begin().finally(() => {
        reporting.current = true;
        report();
      });
    },
    [report],
  );

  const dismiss = useCallback(() => setNotice(""), []);
  return { notice, dismiss, onStarted, onSavedOrOpened: dismiss };
}

function keyOf(r: RunningState): string {
  return `${r.connected.join(",")}|${r.polling}`;
}
