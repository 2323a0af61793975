// Saving and opening project files, the unsaved state, and the header message.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { dialog, invoke } from "../bridge";
import { after } from "../clock";
import type { MqttSettings, Tab } from "../types";
import { errorText } from "../monitor/engine";
import { parseProject, serializeProject } from "./project";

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
}

export interface Project {
  projectPath: string | null;
  projectMessage: string;
  isDirty: boolean;
  saveProject: (saveAs?: boolean) => Promise<boolean>;
  openProject: () => Promise<void>;
}

export function useProject(host: ProjectHost): Project {
  const [projectPath, setProjectPath] = useState<string | null>(null);
  const pathRef = useRef<string | null>(null);
  const [savedSnapshot, setSavedSnapshot] = useState<string | null>(null);
  // The serial number makes a repeated text a new message with its own lifetime.
  const [message, setMessage] = useState({ text: "", serial: 0 });
  const projectMessage = message.text;
  const setProjectMessage = (text: string) => setMessage((m) => (m.text === text && !text ? m : { text, serial: m.serial + 1 }));

  const text = serializeProject({ tabs: host.tabs, mqtt: host.mqtt });
  const isDirty = savedSnapshot !== null && text !== savedSnapshot;

  // The snapshot of the first render: a fresh start is clean.
  const firstText = useRef(text);
  useEffect(() => setSavedSnapshot(firstText.current), []);

  useEffect(() => {
    invoke("set_unsaved_changes", { dirty: isDirty }).catch(() => {});
  }, [isDirty]);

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
        const contents = serializeProject({ tabs: tabsRef.current, mqtt: mqttRef.current });
        await invoke("save_project_file", { path, contents });
        pathRef.current = path;
        setProjectPath(path);
        setSavedSnapshot(contents);
        return true;
      } catch (e) {
        showMessage(errorText(e));
        return false;
      }
    },
    [tabsRef, mqttRef],
  );

  const openProject = useCallback(async () => {
    setProjectMessage("");
    try {
      const picked: unknown = await dialog.open({ filters: [projectFilter] });
      if (typeof picked !== "string" || !picked) return;
      const fileText = await invoke<string>("load_project_file", { path: picked });
      const result = parseProject(fileText, { mqtt: mqttRef.current });
      replaceTabs(result.tabs);
      setMqtt(result.mqtt);
      pathRef.current = picked;
      setProjectPath(picked);
      setSavedSnapshot(serializeProject(result));
    } catch (e) {
      showMessage(errorText(e));
    }
  }, [mqttRef, replaceTabs, setMqtt]);

  return { projectPath, projectMessage, isDirty, saveProject, openProject };
}
