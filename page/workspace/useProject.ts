// Saving and opening project files, the unsaved state, and the header message.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { dialog, invoke } from "../bridge";
import { after } from "../clock";
import type { MqttSettings, Tab } from "../types";
import { errorText } from "../monitor/engine";
import { parseProject, serializeProject, type ProjectDocument } from "./project";
import { tabsPrint } from "./storage";

export const projectFilter = { name: "Zelvorn Project", extensions: ["json"] };
export const messageLifetimeMs = 6000;

export interface ProjectHost {
  tabs: Tab[];
  mqtt: MqttSettings;
  tabsRef: MutableRefObject<Tab[]>;
  mqttRef: MutableRefObject<MqttSettings>;
  /** Replaces the tables, makes the first active and empties the live state. */
  replaceTabs: (tabs: Tab[]) => void;
  setMqtt: (s: MqttSettings) => void;
  /** Work outside the project that a close must wait for (a password on its way to its store). */
  holdClose?: boolean;
  /** What the back end kept of the page before this one, once it is settled here. */
  onStarted?: (start: PageStart) => void;
  /** A save or an open succeeded. */
  onSavedOrOpened?: () => void;
}

/** What the page before this one left, as this page has taken it up. */
export interface PageStart {
  /** When the page before stopped (ms since the epoch), or null: not a start after a stop. */
  stoppedAt: number | null;
  /** The stored tables are the last ones the page before had; false: they were not taken. */
  taken: boolean;
  /** Not taken: the file opened again in their place, or null (none, or it failed). */
  reopened: string | null;
  /** Not taken: why the file could not be opened again. */
  reopenError: string;
  running: RunningState;
  /** The CSV log the back end still writes. */
  log: string | null;
  /** The back end's MQTT session, with its last state, when it still has one. */
  mqtt: { status: unknown } | null;
}

/** What the page runs, as reported to the back end: tables by their place. */
export interface RunningState {
  connected: number[];
  polling: boolean;
}

export interface Project {
  projectPath: string | null;
  projectMessage: string;
  isDirty: boolean;
  saveProject: (saveAs?: boolean) => Promise<boolean>;
  openProject: () => Promise<void>;
  /**
   * The start-up serial port listing has been applied (or has failed): the
   * clean state becomes the first render's tables as `fill` changes them,
   * so a port filled in at start is no change, and an edit made before
   * stays one. Only the first call counts, and none after a save or open.
   */
  settleStart: (fill: (firstTabs: Tab[]) => Tab[]) => void;
}

export function useProject(host: ProjectHost): Project {
  const [projectPath, setProjectPath] = useState<string | null>(null);
  const pathRef = useRef<string | null>(null);
  const [savedSnapshot, setSavedSnapshot] = useState<ProjectText | null>(null);
  // The serial number makes a repeated text a new message with its own lifetime.
  const [message, setMessage] = useState({ text: "", serial: 0 });
  const projectMessage = message.text;
  const setProjectMessage = (text: string) => setMessage((m) => (m.text === text && !text ? m : { text, serial: m.serial + 1 }));

  // The project text follows the tables and settings by their identity, and
  // is built only when a comparison or a save needs it: a reading touches
  // neither, and a large project makes this text costly.
  const current = useRef<ProjectText | null>(null);
  const textFor = (tabs: Tab[], mqtt: MqttSettings): ProjectText => {
    const c = current.current;
    if (c?.doc.tabs === tabs && c.doc.mqtt === mqtt) return c;
    return (current.current = { doc: { tabs, mqtt } });
  };
  const now = textFor(host.tabs, host.mqtt);
  // Unsaved before this page started: its web process died with changes not
  // saved, which local storage brought back but no snapshot here can tell.
  const [unsavedBefore, setUnsavedBefore] = useState(false);
  const isDirty = useMemo(
    () => unsavedBefore || (savedSnapshot !== null && isChanged(now, savedSnapshot)),
    [unsavedBefore, now, savedSnapshot],
  );

  // The snapshot of the first render: a fresh start is clean.
  const first = useRef(now);
  const startOpen = useRef(true);
  useEffect(() => setSavedSnapshot(first.current), []);

  const settleStart = useCallback((fill: (firstTabs: Tab[]) => Tab[]) => {
    if (!startOpen.current) return;
    startOpen.current = false;
    const { doc } = first.current;
    const tabs = fill(doc.tabs);
    setSavedSnapshot(tabs === doc.tabs ? first.current : { doc: { tabs, mqtt: doc.mqtt } });
  }, []);

  const onSavedOrOpened = useRef(host.onSavedOrOpened);
  onSavedOrOpened.current = host.onSavedOrOpened;
  const onStarted = useRef(host.onStarted);
  onStarted.current = host.onStarted;

  // The back end keeps what the page before this one reported (nothing on a
  // first start); until it answers, reporting would overwrite that.
  const [resumed, setResumed] = useState(false);
  const resumeOpen = useRef(true);
  useEffect(() => {
    let live = true;
    invoke<ResumedState>("get_project_state")
      .then(async (state) => {
        // A save or an open that came first knows better.
        if (!live) return;
        if (!resumeOpen.current) return onStarted.current?.(noStart);
        const path = typeof state?.path === "string" && state.path ? state.path : null;
        const reported = state?.running;
        const running: RunningState = {
          connected: Array.isArray(reported?.connected) ? (reported.connected.filter((i) => Number.isInteger(i)) as number[]) : [],
          polling: reported?.polling === true,
        };
        const log = typeof state?.log === "string" && state.log ? state.log : null;
        const mqtt = state?.mqtt && typeof state.mqtt === "object" ? { status: state.mqtt.status } : null;
        // Tables stored before the last ones (a write that storage refused)
        // must never be saved over the project as if they were its changes,
        // nor have tables of the page before connected by their places.
        const needed = path !== null || state?.dirty === true || running.connected.length > 0 || running.polling || !!log || !!mqtt;
        const taken = !needed || (typeof state?.tables === "string" && state.tables === tabsPrint(first.current.doc.tabs));
        let reopened: string | null = null;
        let reopenError = "";
        if (taken) {
          if (path) {
            pathRef.current = path;
            setProjectPath(path);
          }
          if (state?.dirty === true) setUnsavedBefore(true);
        } else if (path) {
          try {
            await loadFrom(path);
            reopened = path;
          } catch (e) {
            reopenError = errorText(e);
          }
          if (!live) return;
        }
        onStarted.current?.({
          stoppedAt: typeof state?.stoppedAt === "number" ? state.stoppedAt : null,
          taken,
          reopened,
          reopenError,
          running,
          log,
          mqtt,
        });
      })
      .catch(() => {
        if (live) onStarted.current?.(noStart);
      })
      .finally(() => {
        if (live) setResumed(true);
      });
    return () => {
      live = false;
    };
  }, []);

  const holdClose = host.holdClose === true;
  useEffect(() => {
    if (!resumed) return;
    // The back end hands a held close to the page, which finishes that work first.
    const dirty = isDirty || holdClose;
    invoke("set_unsaved_changes", projectPath === null ? { dirty } : { dirty, path: projectPath }).catch(() => {});
  }, [resumed, isDirty, holdClose, projectPath]);

  useEffect(() => {
    if (!message.text) return;
    return after(messageLifetimeMs, () => setMessage((m) => ({ text: "", serial: m.serial + 1 })));
  }, [message]);

  const showMessage = (text: string) => setProjectMessage(text);

  const { tabsRef, mqttRef, replaceTabs, setMqtt } = host;

  const saveProject = useCallback(
    async (saveAs = false): Promise<boolean> => {
      setProjectMessage("");
      try {
        let path = saveAs ? null : pathRef.current || null;
        if (!path) {
          path = await dialog.save({ defaultPath: pathRef.current || "zelvorn-config.json", filters: [projectFilter] });
          if (!path) return false;
        }
        const written = textFor(tabsRef.current, mqttRef.current);
        const contents = textOf(written);
        await invoke("save_project_file", { path, contents });
        startOpen.current = false;
        resumeOpen.current = false;
        setUnsavedBefore(false);
        pathRef.current = path;
        setProjectPath(path);
        setSavedSnapshot(written);
        onSavedOrOpened.current?.();
        return true;
      } catch (e) {
        showMessage(errorText(e));
        return false;
      }
    },
    [tabsRef, mqttRef],
  );

  // Throws the load's or the file's error, and then changes nothing.
  const loadFrom = async (picked: string) => {
    const fileText = await invoke<string>("load_project_file", { path: picked });
    const result = parseProject(fileText, { mqtt: mqttRef.current });
    // The snapshot is the text of the tables about to be shown: equal to
    // theirs until they change, so it is built only then.
    const snapshot = textFor(result.tabs, result.mqtt);
    replaceTabs(result.tabs);
    setMqtt(result.mqtt);
    startOpen.current = false;
    resumeOpen.current = false;
    setUnsavedBefore(false);
    pathRef.current = picked;
    setProjectPath(picked);
    setSavedSnapshot(snapshot);
  };

  const openProject = useCallback(async () => {
    setProjectMessage("");
    try {
      const picked: unknown = await dialog.open({ filters: [projectFilter] });
      if (typeof picked !== "string" || !picked) return;
      await loadFrom(picked);
      onSavedOrOpened.current?.();
    } catch (e) {
      showMessage(errorText(e));
    }
  }, [mqttRef, replaceTabs, setMqtt]);

  return { projectPath, projectMessage, isDirty, saveProject, openProject, settleStart };
}

/** A start that takes up nothing: the first, or one that the back end cannot tell about. */
const noStart: PageStart = {
  stoppedAt: null,
  taken: true,
  reopened: null,
  reopenError: "",
  running: { connected: [], polling: false },
  log: null,
  mqtt: null,
};

/** What the back end kept of the page before this one (`get_project_state`). */
interface ResumedState {
  dirty: boolean;
  path: string | null;
  /** The fingerprint of the tables the page before stored last; null when its last write was refused. */
  tables?: string | null;
  stoppedAt?: number | null;
  running?: { connected?: unknown[]; polling?: unknown } | null;
  log?: string | null;
  mqtt?: { status?: unknown } | null;
}

/** The project text of a document, built when first asked for. */
interface ProjectText {
  doc: ProjectDocument;
  text?: string;
}

function textOf(p: ProjectText): string {
  return (p.text ??= serializeProject(p.doc));
}

/** A full text comparison, skipped only for the text of the very same tables and settings. */
function isChanged(a: ProjectText, b: ProjectText): boolean {
  if (a === b) return false;
  return textOf(a) !== textOf(b);
}
