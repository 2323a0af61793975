// The clean state after a save is the text that was written, not whatever the
// tables hold when the write comes back.
import { act, renderHook } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, expect, it } from "vitest";
import type { MqttSettings, Tab } from "../types";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { defaultMqttSettings } from "../publishing/mqttSettings";
import { serializeProject } from "./project";
import { newTab } from "./tabs";
import { useProject } from "./useProject";

const mqtt: MqttSettings = { ...defaultMqttSettings(), clientId: "zelvorn-00000000" };

let fake: FakeBridge;
afterEach(() => fake?.restore());

it("an edit made while the save is on its way stays unsaved, and the file holds the text from before it", async () => {
  let finishWrite: (v: unknown) => void = () => {};
  fake = installFakeBridge({
    set_unsaved_changes: () => null,
    "plugin:dialog|save": () => "/tmp/plant.json",
    save_project_file: () => new Promise((resolve) => (finishWrite = resolve)),
  });
  const first = [newTab("Boiler")];
  const { result } = renderHook(() => {
    const [tabs, setTabs] = useState<Tab[]>(first);
    const tabsRef = useRef(tabs);
    tabsRef.current = tabs;
    const mqttRef = useRef(mqtt);
    const project = useProject({ tabs, mqtt, tabsRef, mqttRef, replaceTabs: setTabs, setMqtt: () => {} });
    return { project, setTabs };
  });
  let saved: Promise<boolean> = Promise.resolve(false);
  await act(async () => {
    saved = result.current.project.saveProject();
  });
  expect(fake.callsOf("save_project_file")).toEqual([{ path: "/tmp/plant.json", contents: serializeProject({ tabs: first, mqtt }) }]);
  act(() => result.current.setTabs((t) => [{ ...t[0], name: "Pump" }]));
  await act(async () => {
    finishWrite(null);
    expect(await saved).toBe(true);
  });
  expect(result.current.project.projectPath).toBe("/tmp/plant.json");
  expect(result.current.project.isDirty).toBe(true);
  expect(fake.callsOf("set_unsaved_changes").at(-1)).toEqual({ dirty: true, path: "/tmp/plant.json" });
  // Renamed back to what was written: clean.
  act(() => result.current.setTabs((t) => [{ ...t[0], name: "Boiler" }]));
  expect(result.current.project.isDirty).toBe(false);
});
