import { act, renderHook, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MqttSettings, Tab } from "../types";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { serializeProject } from "./project";
import { newTab } from "./tabs";
import { defaultMqttSettings } from "../publishing/mqttSettings";
import { closeQuestionText, useClosePrompt } from "./useClosePrompt";
import { tabsPrint } from "./storage";
import { useProject, type PageStart } from "./useProject";

// The real serialiser, watched: the project text is costly for a large project.
vi.mock("./project", async (importOriginal) => {
  const real = await importOriginal<typeof import("./project")>();
  return { ...real, serializeProject: vi.fn(real.serializeProject) };
});
const built = () => vi.mocked(serializeProject).mock.calls.length;

const mqtt: MqttSettings = { ...defaultMqttSettings(), clientId: "zelvorn-00000000" };

function useHost(initial: Tab[], onStarted?: (s: PageStart) => void) {
  const [tabs, setTabs] = useState(initial);
  const [settings, setSettings] = useState(mqtt);
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const mqttRef = useRef(settings);
  mqttRef.current = settings;
  const project = useProject({
    tabs,
    mqtt: settings,
    tabsRef,
    mqttRef,
    replaceTabs: setTabs,
    setMqtt: setSettings,
    onStarted,
  });
  useClosePrompt(project.saveProject);
  return { project, tabs, setTabs, settings, setSettings };
}

let fake: FakeBridge;
afterEach(() => {
  fake?.restore();
  vi.useRealTimers();
});

function setup(handlers: Parameters<typeof installFakeBridge>[0] = {}, onStarted?: (s: PageStart) => void) {
  fake = installFakeBridge({
    set_unsaved_changes: () => null,
    save_project_file: () => null,
    exit_app: () => null,
    ...handlers,
  });
  const first = [newTab("Table 1")];
  return renderHook(() => useHost(first, onStarted));
}

// The fingerprint of the tables that setup starts with, as the page before stored them.
const firstPrint = tabsPrint([newTab("Table 1")]);

describe("saving", () => {
  it("asks for a path the first time, then writes to it without asking; Save As asks at that path", async () => {
    const saves: unknown[] = [];
    const { result } = setup({
      "plugin:dialog|save": (args) => {
        saves.push(args);
        return "/tmp/plant.json";
      },
    });
    await act(async () => {
      expect(await result.current.project.saveProject()).toBe(true);
    });
    expect(saves).toEqual([{ defaultPath: "zelvorn-config.json", filters: [{ name: "Zelvorn Project", extensions: ["json"] }] }]);
    const written = fake.callsOf("save_project_file")[0];
    expect(written.path).toBe("/tmp/plant.json");
    expect(written.contents).toBe(serializeProject({ tabs: result.current.tabs, mqtt }));
    expect(result.current.project.projectPath).toBe("/tmp/plant.json");

    await act(async () => void (await result.current.project.saveProject()));
    expect(saves).toHaveLength(1);
    expect(fake.callsOf("save_project_file")).toHaveLength(2);

    await act(async () => void (await result.current.project.saveProject(true)));
    expect(saves[1]).toMatchObject({ defaultPath: "/tmp/plant.json" });
  });

  it("reports a cancelled dialog as no save and no message, and a failed write as the message", async () => {
    let answer: string | null = null;
    const { result } = setup({
      "plugin:dialog|save": () => answer,
      save_project_file: () => {
        throw "Cannot write file: Permission denied (os error 13)";
      },
    });
    await act(async () => expect(await result.current.project.saveProject()).toBe(false));
    expect(result.current.project.projectMessage).toBe("");
    answer = "/root/x.json";
    await act(async () => expect(await result.current.project.saveProject()).toBe(false));
    expect(result.current.project.projectMessage).toBe("Cannot write file: Permission denied (os error 13)");
    expect(result.current.project.projectPath).toBeNull();
  });
});

describe("unsaved state", () => {
  it("is clean at start, dirty after a rename, clean again when renamed back, and reported each time", async () => {
    const { result } = setup();
    await waitFor(() => expect(fake.callsOf("set_unsaved_changes")).toEqual([{ dirty: false }]));
    const original = result.current.tabs[0];
    act(() => result.current.setTabs([{ ...original, name: "Boiler" }]));
    expect(result.current.project.isDirty).toBe(true);
    await waitFor(() => expect(fake.callsOf("set_unsaved_changes").at(-1)).toEqual({ dirty: true }));
    act(() => result.current.setTabs([{ ...original }]));
    expect(result.current.project.isDirty).toBe(false);
    act(() => result.current.setSettings({ ...mqtt, password: "only-the-password" }));
    expect(result.current.project.isDirty).toBe(false);
    await waitFor(() => expect(fake.callsOf("set_unsaved_changes").at(-1)).toEqual({ dirty: false }));
  });
});

describe("the project text", () => {
  it("is built only when a change must be compared, each text once; an opened project not until it is edited", async () => {
    const other = newTab("Pump");
    const file = serializeProject({ tabs: [other], mqtt });
    const { result, rerender } = setup({
      "plugin:dialog|open": () => "/tmp/pump.json",
      load_project_file: () => file,
    });
    await waitFor(() => expect(fake.callsOf("set_unsaved_changes")).toEqual([{ dirty: false }]));
    const start = built();
    for (let i = 0; i < 5; i++) rerender();
    expect(built()).toBe(start);
    // The changed settings and the snapshot they are compared with.
    act(() => result.current.setSettings({ ...mqtt, host: "10.0.0.9" }));
    expect(result.current.project.isDirty).toBe(true);
    expect(built()).toBe(start + 2);
    rerender();
    expect(built()).toBe(start + 2);
    // Equal again by text, though not the same object.
    act(() => result.current.setSettings({ ...mqtt }));
    expect(result.current.project.isDirty).toBe(false);
    expect(built()).toBe(start + 3);

    await act(async () => result.current.project.openProject());
    expect(result.current.project.isDirty).toBe(false);
    rerender();
    expect(built()).toBe(start + 3);
    act(() => result.current.setTabs([{ ...result.current.tabs[0], name: "Pump 2" }]));
    expect(result.current.project.isDirty).toBe(true);
    expect(built()).toBe(start + 5);
    act(() => result.current.setTabs([{ ...result.current.tabs[0], name: "Pump" }]));
    expect(result.current.project.isDirty).toBe(false);
  });

  it("a start settled after a save keeps the save's snapshot", async () => {
    const { result } = setup({ "plugin:dialog|save": () => "/tmp/a.json" });
    await act(async () => void (await result.current.project.saveProject()));
    act(() => result.current.project.settleStart((first) => first.map((t) => ({ ...t, name: "Other" }))));
    expect(result.current.project.isDirty).toBe(false);
  });
});

describe("opening", () => {
  it("replaces the tables and settings and is clean afterwards", async () => {
    const other = newTab("Pump");
    const file = serializeProject({ tabs: [other], mqtt: { ...mqtt, host: "127.0.0.1" } });
    const { result } = setup({
      "plugin:dialog|open": () => "/tmp/pump.json",
      load_project_file: () => file,
    });
    await act(async () => result.current.project.openProject());
    expect(result.current.tabs.map((t) => t.name)).toEqual(["Pump"]);
    expect(result.current.tabs[0].id).not.toBe(other.id);
    expect(result.current.settings.host).toBe("127.0.0.1");
    expect(result.current.project.projectPath).toBe("/tmp/pump.json");
    expect(result.current.project.isDirty).toBe(false);
  });

  it("shows a load error for six seconds from its own appearance and changes nothing", async () => {
    vi.useFakeTimers();
    const { result } = setup({
      "plugin:dialog|open": () => "/tmp/bad.json",
      load_project_file: () => "{ damaged",
    });
    const before = result.current.tabs;
    await act(async () => result.current.project.openProject());
    expect(result.current.project.projectMessage).toBe("Not a valid Zelvorn project file (invalid JSON)");
    expect(result.current.tabs).toBe(before);
    await act(async () => vi.advanceTimersByTime(4000));
    await act(async () => result.current.project.openProject());
    await act(async () => vi.advanceTimersByTime(4000));
    expect(result.current.project.projectMessage).toBe("Not a valid Zelvorn project file (invalid JSON)");
    await act(async () => vi.advanceTimersByTime(2100));
    expect(result.current.project.projectMessage).toBe("");
  });
});

describe("close prompt", () => {
  async function closeWith(answer: string, extra: Parameters<typeof installFakeBridge>[0] = {}) {
    const asked: unknown[] = [];
    const r = setup({
      "plugin:dialog|message": (args) => {
        asked.push(args);
        return answer;
      },
      ...extra,
    });
    await waitFor(() => expect(fake.callsOf("plugin:event|listen")).toHaveLength(1));
    await act(async () => fake.emit("close-requested"));
    return { ...r, asked };
  }

  it("asks the three-button question and exits on Don't Save", async () => {
    const { asked } = await closeWith("Don't Save");
    expect(asked[0]).toEqual({
      message: closeQuestionText,
      title: "Unsaved changes",
      kind: "warning",
      buttons: { yes: "Save", no: "Don't Save", cancel: "Cancel" },
    });
    await waitFor(() => expect(fake.callsOf("exit_app")).toHaveLength(1));
  });

  it("does nothing on Cancel, and does not exit when the save is cancelled", async () => {
    await closeWith("Cancel");
    await new Promise((r) => setTimeout(r, 10));
    expect(fake.callsOf("exit_app")).toHaveLength(0);
    fake.restore();
    await closeWith("Save", { "plugin:dialog|save": () => null });
    await new Promise((r) => setTimeout(r, 10));
    expect(fake.callsOf("exit_app")).toHaveLength(0);
  });

  it("saves, then exits, on Save or Yes", async () => {
    await closeWith("Yes", { "plugin:dialog|save": () => "/tmp/x.json" });
    await waitFor(() => expect(fake.callsOf("exit_app")).toHaveLength(1));
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "save_project_file" || c === "exit_app");
    expect(order).toEqual(["save_project_file", "exit_app"]);
  });

  // The program may have asked about a close itself while this page was busy.
  it.each([
    ["a close that still stands is asked", () => true, 1],
    ["a close the program asked about is not", () => false, 0],
    ["a failed check asks: the page can still save", () => Promise.reject("broken"), 1],
  ])("%s", async (_name, stands, questions) => {
    const r = setup({ close_request_stands: stands, "plugin:dialog|message": () => "Cancel" });
    await waitFor(() => expect(fake.callsOf("plugin:event|listen")).toHaveLength(1));
    await act(async () => fake.emit("close-requested", { close: 7 }));
    await act(async () => new Promise((res) => setTimeout(res, 10)));
    expect(fake.callsOf("close_request_stands")).toEqual([{ close: 7 }]);
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(questions);
    // The next close is heard again, whatever the check said.
    await act(async () => fake.emit("close-requested", { close: 8 }));
    await act(async () => new Promise((res) => setTimeout(res, 10)));
    expect(fake.callsOf("close_request_stands")).toHaveLength(2);
    r.unmount();
  });

  it("asks only once while the question is open", async () => {
    let release: (v: string) => void = () => {};
    const r = setup({ "plugin:dialog|message": () => new Promise<string>((res) => (release = res)) });
    await waitFor(() => expect(fake.callsOf("plugin:event|listen")).toHaveLength(1));
    await act(async () => {
      fake.emit("close-requested");
      fake.emit("close-requested");
    });
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(1);
    await act(async () => release("Cancel"));
    await act(async () => fake.emit("close-requested"));
    expect(fake.callsOf("plugin:dialog|message")).toHaveLength(2);
    r.unmount();
  });
});

describe("a page started again after its web process died", () => {
  const path = "/tmp/plant.json";
  const reports = () => fake.callsOf("set_unsaved_changes");

  it.each([
    ["a first start", { dirty: false, path: null }, false, null, [{ dirty: false }]],
    ["unsaved changes in a saved project", { dirty: true, path, tables: firstPrint }, true, path, [{ dirty: true, path }]],
    ["a saved project without changes", { dirty: false, path, tables: firstPrint }, false, path, [{ dirty: false, path }]],
    ["unsaved changes never saved", { dirty: true, path: null, tables: firstPrint }, true, null, [{ dirty: true }]],
  ])("%s: takes the back end's state, and reports nothing before it", async (_label, state, dirty, projectPath, reported) => {
    let answer: (v: unknown) => void = () => {};
    const { result } = setup({ get_project_state: () => new Promise((r) => (answer = r)) });
    await act(async () => {});
    // A report now would overwrite what the back end kept.
    expect(reports()).toEqual([]);
    await act(async () => answer(state));
    expect(result.current.project.isDirty).toBe(dirty);
    expect(result.current.project.projectPath).toBe(projectPath);
    await waitFor(() => expect(reports()).toEqual(reported));
  });

  it("starts clean without a path when the back end cannot tell", async () => {
    const { result } = setup({
      get_project_state: () => {
        throw "Command get_project_state not found";
      },
    });
    await waitFor(() => expect(reports()).toEqual([{ dirty: false }]));
    expect(result.current.project.isDirty).toBe(false);
    expect(result.current.project.projectPath).toBeNull();
  });

  it("saves to the kept path without asking, and is clean after it", async () => {
    const { result } = setup({
      get_project_state: () => ({ dirty: true, path, tables: firstPrint }),
      "plugin:dialog|save": () => {
        throw "no dialog expected";
      },
    });
    await waitFor(() => expect(result.current.project.projectPath).toBe(path));
    expect(result.current.project.isDirty).toBe(true);
    await act(async () => {
      expect(await result.current.project.saveProject()).toBe(true);
    });
    expect(fake.callsOf("save_project_file")).toEqual([{ path, contents: serializeProject({ tabs: result.current.tabs, mqtt }) }]);
    expect(result.current.project.isDirty).toBe(false);
    await waitFor(() => expect(reports().at(-1)).toEqual({ dirty: false, path }));
  });

  it("an open before the back end answers is not undone by the answer", async () => {
    let answer: (v: unknown) => void = () => {};
    const file = serializeProject({ tabs: [newTab("Pump")], mqtt });
    const { result } = setup({
      get_project_state: () => new Promise((r) => (answer = r)),
      "plugin:dialog|open": () => "/tmp/pump.json",
      load_project_file: () => file,
    });
    await act(async () => result.current.project.openProject());
    await act(async () => answer({ dirty: true, path }));
    expect(result.current.project.projectPath).toBe("/tmp/pump.json");
    expect(result.current.project.isDirty).toBe(false);
    await waitFor(() => expect(reports().at(-1)).toEqual({ dirty: false, path: "/tmp/pump.json" }));
  });
});

describe("a page started again whose stored tables are not the last ones the page before had", () => {
  const path = "/tmp/plant.json";
  const fileTabs = [newTab("Boiler"), newTab("Pump")];
  const file = serializeProject({ tabs: fileTabs, mqtt });
  const running = { connected: [0], polling: true };

  it.each([
    ["its last write to storage was refused", null],
    ["storage holds other tables", tabsPrint([newTab("Table 1"), newTab("Table 2")])],
  ])("%s: the project is opened again from its file, clean, and a save writes the file's own tables", async (_label, tables) => {
    const starts: PageStart[] = [];
    const { result } = setup(
      { get_project_state: () => ({ dirty: true, path, tables, stoppedAt: 5, running, log: "/tmp/a.csv", mqtt: { status: null } }), load_project_file: () => file },
      (s) => starts.push(s),
    );
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(fake.callsOf("load_project_file")).toEqual([{ path }]);
    expect(result.current.tabs.map((t) => t.name)).toEqual(["Boiler", "Pump"]);
    expect(result.current.project.projectPath).toBe(path);
    expect(result.current.project.isDirty).toBe(false);
    expect(starts[0]).toEqual({ stoppedAt: 5, taken: false, reopened: path, reopenError: "", running, log: "/tmp/a.csv", mqtt: { status: null } });
    await act(async () => {
      expect(await result.current.project.saveProject()).toBe(true);
    });
    expect(fake.callsOf("save_project_file")).toEqual([{ path, contents: file }]);
  });

  it("a file that cannot be read again leaves no path: a save must ask where", async () => {
    const starts: PageStart[] = [];
    const { result } = setup(
      {
        get_project_state: () => ({ dirty: true, path, tables: null, stoppedAt: 5 }),
        load_project_file: () => {
          throw "Cannot read file: No such file or directory (os error 2)";
        },
        "plugin:dialog|save": () => null,
      },
      (s) => starts.push(s),
    );
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0]).toMatchObject({ taken: false, reopened: null, reopenError: "Cannot read file: No such file or directory (os error 2)" });
    expect(result.current.project.projectPath).toBeNull();
    expect(result.current.project.isDirty).toBe(false);
    await act(async () => {
      expect(await result.current.project.saveProject()).toBe(false);
    });
    expect(fake.callsOf("plugin:dialog|save")).toHaveLength(1);
    expect(fake.callsOf("save_project_file")).toEqual([]);
    await waitFor(() => expect(fake.callsOf("set_unsaved_changes").at(-1)).toEqual({ dirty: false }));
  });

  it("unsaved tables never saved, not the last ones: clean, no path, nothing opened", async () => {
    const starts: PageStart[] = [];
    const { result } = setup({ get_project_state: () => ({ dirty: true, path: null, tables: "0:0" }) }, (s) => starts.push(s));
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0]).toMatchObject({ taken: false, reopened: null, stoppedAt: null });
    expect(fake.callsOf("load_project_file")).toEqual([]);
    expect(result.current.project.isDirty).toBe(false);
    expect(result.current.project.projectPath).toBeNull();
  });

  it("the last ones: taken with what the page before ran and what the back end still runs", async () => {
    const starts: PageStart[] = [];
    const { result } = setup(
      { get_project_state: () => ({ dirty: true, path, tables: firstPrint, stoppedAt: 7, running: { connected: [0, "x", 2], polling: true }, log: "/tmp/a.csv", mqtt: { status: { accepted: true, error: null } } }) },
      (s) => starts.push(s),
    );
    await waitFor(() => expect(starts).toHaveLength(1));
    expect(starts[0]).toEqual({
      stoppedAt: 7,
      taken: true,
      reopened: null,
      reopenError: "",
      running: { connected: [0, 2], polling: true },
      log: "/tmp/a.csv",
      mqtt: { status: { accepted: true, error: null } },
    });
    expect(fake.callsOf("load_project_file")).toEqual([]);
    expect(result.current.project.isDirty).toBe(true);
    expect(result.current.project.projectPath).toBe(path);
  });
});
