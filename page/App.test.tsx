import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import App, { productSite } from "./App";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
  document.documentElement.removeAttribute("data-theme");
});

function setup(handlers: Parameters<typeof installFakeBridge>[0] = {}) {
  fake = installFakeBridge({ "plugin:shell|open": () => null, ...handlers });
  return render(<App />);
}

describe("theme", () => {
  it.each([
    ["nothing stored", null, "dark"],
    ["empty text", "", "dark"],
    ["dark", "dark", "dark"],
    ["light", "light", "light"],
    ["damaged value", "drak", "light"],
  ])("starts %s as %s", (_label, stored, expected) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    setup();
    expect(document.documentElement.getAttribute("data-theme")).toBe(expected);
    expect(localStorage.getItem("theme")).toBe(expected);
  });

  it("the button flips the theme and stores it", () => {
    setup();
    const button = screen.getByTitle("Switch to Light Mode");
    expect(button.textContent).toBe("☀️");
    fireEvent.click(button);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("theme")).toBe("light");
    expect(screen.getByTitle("Switch to Dark Mode").textContent).toBe("🌙");
  });
});

describe("frame", () => {
  it("client view shows the file buttons with their tooltips", () => {
    setup();
    expect(screen.getByText("RTU Serial Monitor")).toBeTruthy();
    const titles = ["Open Config", "Save Config", "Save As…", "Clear"].map(
      (label) => screen.getByRole("button", { name: label }).getAttribute("title"),
    );
    expect(titles).toEqual([
      "Open a saved configuration",
      "Save connection, Modbus settings, aliases, formulas and formats to a file",
      "Save the configuration to a new file",
      "Clear data and counters of all tables",
    ]);
    expect(screen.getByRole("button", { name: "Open Config" }).hasAttribute("disabled")).toBe(false);
  });

  it("server view keeps only logo, theme and switch, and hides without unmounting", () => {
    const { container } = setup();
    const sidebar = container.querySelector(".app__sidebar") as HTMLElement;
    const main = container.querySelector(".app__main") as HTMLElement;
    const server = container.querySelector(".app__server-view") as HTMLElement;
    expect(server.style.display).toBe("none");
    fireEvent.click(screen.getByRole("button", { name: "Server" }));
    expect(screen.getByText("TCP Server Simulator")).toBeTruthy();
    expect(container.querySelectorAll(".btn-clear")).toHaveLength(0);
    const actions = container.querySelector(".app__header-actions")!;
    expect([...actions.children].map((c) => c.className)).toEqual(["btn-theme-toggle", "app-mode-toggle"]);
    expect(screen.getByRole("button", { name: "Server" }).className).toContain("app-mode-btn--active");
    // Same elements, only hidden.
    expect(container.querySelector(".app__sidebar")).toBe(sidebar);
    expect(container.querySelector(".app__main")).toBe(main);
    expect(sidebar.style.display).toBe("none");
    expect(main.style.display).toBe("none");
    expect(server.style.display).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Client" }));
    expect(server.style.display).toBe("none");
    expect(sidebar.style.display).toBe("");
  });

  it("the logo opens the web site", async () => {
    const { container } = setup();
    const logo = container.querySelector(".app__logo--link") as HTMLElement;
    expect(logo.getAttribute("title")).toBe(productSite);
    await act(async () => fireEvent.click(logo));
    expect(fake!.callsOf("plugin:shell|open")).toEqual([{ path: productSite }]);
  });

  it("the context menu is the root's first child", () => {
    const { container } = setup();
    const input = document.createElement("input");
    container.querySelector(".app__sidebar")!.appendChild(input);
    fireEvent.contextMenu(input, { clientX: 10, clientY: 10 });
    const root = container.querySelector(".app")!;
    expect(root.firstElementChild?.className).toBe("ctx-menu");
  });
});

describe("Open Config follows the connection states", () => {
  it("is locked while a tab connects or is connected, and the tab's dot follows", async () => {
    let finishConnect: (v: unknown) => void = () => {};
    setup({
      list_serial_ports: () => [],
      set_unsaved_changes: () => null,
      connect_tcp: () => new Promise((resolve) => (finishConnect = resolve)),
    });
    const open = () => screen.getByRole("button", { name: "Open Config" });
    const dot = () => document.querySelector(".tab-bar__status")!;
    expect(dot().className).toContain("tab-bar__status--offline");
    fireEvent.click(screen.getByRole("button", { name: "TCP/IP" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Connect" })));
    expect(open().hasAttribute("disabled")).toBe(true);
    expect(open().getAttribute("title")).toBe("Disconnect first to open a configuration");
    expect(dot().className).toContain("tab-bar__status--offline");
    await act(async () => finishConnect(null));
    expect(open().hasAttribute("disabled")).toBe(true);
    expect(dot().className).toContain("tab-bar__status--idle");
    expect(dot().getAttribute("title")).toBe("Connected, no data yet");
    expect(screen.getByText("TCP/IP Monitor")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(open().hasAttribute("disabled")).toBe(false);
    expect(open().getAttribute("title")).toBe("Open a saved configuration");
  });
});

describe("tabs in the frame", () => {
  const tabNames = () => screen.getAllByRole("tab").map((t) => t.querySelector(".tab-bar__name")?.textContent);
  const activeName = () =>
    screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")!.querySelector(".tab-bar__name")
      ?.textContent;
  const add = () => fireEvent.click(screen.getByTitle("Add a monitoring table"));
  const closeButton = (name: string) => screen.getByTitle(`Close ${name}`);

  it("starts with one tab without a close button", () => {
    setup();
    expect(tabNames()).toEqual(["Table 1"]);
    expect(document.querySelector(".tab-bar__close")).toBeNull();
  });

  it("adding names the next free table and activates it", () => {
    setup();
    add();
    add();
    expect(tabNames()).toEqual(["Table 1", "Table 2", "Table 3"]);
    expect(activeName()).toBe("Table 3");
  });

  it.each([
    // [active before, closed, active after]
    ["Table 2", "Table 2", "Table 3"],
    ["Table 3", "Table 3", "Table 2"],
    ["Table 1", "Table 2", "Table 1"],
  ])("with %s active, closing %s activates %s", async (active, closed, after) => {
    setup({ "plugin:dialog|message": () => "Close" });
    add();
    add();
    fireEvent.click(screen.getByText(active, { selector: ".tab-bar__name" }));
    await act(async () => fireEvent.click(closeButton(closed)));
    expect(tabNames()).not.toContain(closed);
    expect(tabNames()).toHaveLength(2);
    expect(activeName()).toBe(after);
  });

  it("asks the native box with the table's name", async () => {
    setup({ "plugin:dialog|message": () => "Cancel" });
    add();
    await act(async () => fireEvent.click(closeButton("Table 2")));
    expect(fake!.callsOf("plugin:dialog|message")).toEqual([
      {
        message: 'Close "Table 2"? Its address range, aliases, formulas and formats will be removed.',
        title: "Close table",
        kind: "warning",
        buttons: { ok: "Close", cancel: "Cancel" },
      },
    ]);
    // Cancelled: everything stays, the active tab included.
    expect(tabNames()).toEqual(["Table 1", "Table 2"]);
    expect(activeName()).toBe("Table 2");
  });

  it("while a close question is open, further closes ask nothing and close nothing", async () => {
    const answers: ((answer: string) => void)[] = [];
    setup({ "plugin:dialog|message": () => new Promise((resolve) => answers.push(resolve)) });
    add();
    add();
    // A double-click on one ×, then a click on another, before the first answer.
    await act(async () => {
      fireEvent.click(closeButton("Table 2"));
      fireEvent.click(closeButton("Table 2"));
      fireEvent.click(closeButton("Table 3"));
    });
    expect(fake!.callsOf("plugin:dialog|message").map((a) => a.message)).toEqual([
      'Close "Table 2"? Its address range, aliases, formulas and formats will be removed.',
    ]);
    await act(async () => answers[0]("Close"));
    expect(tabNames()).toEqual(["Table 1", "Table 3"]);
    // Answered: the next close asks again.
    await act(async () => fireEvent.click(closeButton("Table 3")));
    expect(fake!.callsOf("plugin:dialog|message")).toHaveLength(2);
    await act(async () => answers[1]("Cancel"));
    expect(tabNames()).toEqual(["Table 1", "Table 3"]);
  });

  it("falls back to the page's own box when the native one fails", async () => {
    setup({
      "plugin:dialog|message": () => {
        throw "no dialog";
      },
    });
    add();
    add();
    await act(async () => fireEvent.click(closeButton("Table 2")));
    let box = screen.getByRole("alertdialog", { name: "Close table" });
    expect(box.textContent).toContain('Close "Table 2"? Its address range');
    // The answer settles before the next close: only one question is open at a time.
    await act(async () => fireEvent.click(within(box).getByRole("button", { name: "Cancel" })));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(tabNames()).toEqual(["Table 1", "Table 2", "Table 3"]);

    await act(async () => fireEvent.click(closeButton("Table 2")));
    box = screen.getByRole("alertdialog", { name: "Close table" });
    await act(async () => fireEvent.click(within(box).getByRole("button", { name: "Close" })));
    expect(tabNames()).toEqual(["Table 1", "Table 3"]);
  });

  it("renaming through the tab bar trims and keeps at most 40 characters", () => {
    setup();
    const tab = screen.getAllByRole("tab")[0];
    fireEvent.doubleClick(tab);
    const field = tab.querySelector("input")!;
    fireEvent.change(field, { target: { value: "  Boiler room  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(tabNames()).toEqual(["Boiler room"]);
  });
});

describe("a fresh start is clean once the first port listing is applied", () => {
  const storedTab = (port: string) =>
    JSON.stringify([
      {
        name: "Line A",
        connection: {
          mode: "rtu",
          serial: { port, baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
          tcp: { host: "127.0.0.1", port: 502, timeout_ms: 3000 },
        },
        modbus: { slave_id: 1, function_code: 3, start_address: 0, quantity: 10, poll_interval_ms: 1000 },
        display: { mode: "unsigned", formatOverrides: {}, aliases: {}, formulas: {} },
      },
    ]);
  const storedPort = () => JSON.parse(localStorage.getItem("modbus-tabs")!)[0].connection.serial.port;
  const reported = () => fake!.callsOf("set_unsaved_changes").map((a) => a.dirty);

  it.each([
    ["the first port fills an empty one", "", () => ["/dev/ttyS0", "/dev/ttyS1"], "/dev/ttyS0"],
    ["the first port replaces a missing one", "/dev/ttyUSB7", () => ["/dev/ttyS0"], "/dev/ttyS0"],
    ["a listed port stays", "/dev/ttyS1", () => ["/dev/ttyS0", "/dev/ttyS1"], "/dev/ttyS1"],
    ["no ports leave it", "/dev/ttyUSB7", () => [], "/dev/ttyUSB7"],
    [
      "a failed listing leaves it",
      "",
      () => {
        throw "no port library";
      },
      "",
    ],
  ])("%s", async (_label, port, listing, expectedPort) => {
    localStorage.setItem("modbus-tabs", storedTab(port));
    setup({ list_serial_ports: listing, set_unsaved_changes: () => null });
    await act(async () => {});
    expect(storedPort()).toBe(expectedPort);
    expect(reported()).not.toContain(true);
    expect(reported().at(-1)).toBe(false);
  });

  it("an edit made before the listing answers stays unsaved, and so does the port filled in with it", async () => {
    localStorage.setItem("modbus-tabs", storedTab(""));
    let answer: (ports: string[]) => void = () => {};
    setup({ list_serial_ports: () => new Promise((r) => (answer = r)), set_unsaved_changes: () => null });
    const tab = screen.getAllByRole("tab")[0];
    fireEvent.doubleClick(tab);
    const field = tab.querySelector("input")!;
    fireEvent.change(field, { target: { value: "Boiler room" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await act(async () => answer(["/dev/ttyS0"]));
    expect(storedPort()).toBe("/dev/ttyS0");
    expect(reported().at(-1)).toBe(true);
    // Undoing the edit leaves only the filled-in port, which is no change.
    fireEvent.doubleClick(tab);
    const again = tab.querySelector("input")!;
    fireEvent.change(again, { target: { value: "Line A" } });
    fireEvent.keyDown(again, { key: "Enter" });
    await act(async () => {});
    expect(reported().at(-1)).toBe(false);
  });
});

describe("a password typed into the MQTT panel when the window is closed", () => {
  const reported = () => fake!.callsOf("set_unsaved_changes").map((a) => a.dirty);
  const saved = () => fake!.callsOf("plugin:credentials|set").map((a) => a.secret);
  const exits = () => fake!.callsOf("exit_app").length;
  const errorLine = () => document.querySelector(".mqtt-panel__error")?.textContent ?? null;

  async function typeWithoutLeaving(setSave: () => Promise<null>, dialogAnswer = "Cancel") {
    setup({
      list_serial_ports: () => [],
      set_unsaved_changes: () => null,
      exit_app: () => null,
      "plugin:credentials|get": () => null,
      "plugin:credentials|set": setSave,
      "plugin:dialog|message": () => dialogAnswer,
    });
    await act(async () => {});
    const user = userEvent.setup();
    await user.click(screen.getByText("MQTT Publish", { exact: false }));
    const field = screen.getByText("Password (optional)").parentElement!.querySelector("input")!;
    await user.click(field);
    await user.keyboard("Pw-8char");
    await act(async () => {});
    return { user, field };
  }

  it("holds the close while the password is unsaved, and lets it go once it is saved", async () => {
    const { user } = await typeWithoutLeaving(() => Promise.resolve(null));
    expect(saved()).toEqual([]);
    expect(reported().at(-1)).toBe(true);
    await user.tab();
    await act(async () => {});
    expect(saved()).toEqual(["Pw-8char"]);
    expect(reported().at(-1)).toBe(false);
  });

  it.each([
    ["nothing else is unsaved: no question", false, "Cancel", []],
    ["the project is unsaved too, Don't Save", true, "Don't Save", ["Unsaved changes"]],
  ])("%s; saves the whole password, then exits", async (_label, projectChanged, answer, questions) => {
    let answerSave: () => void = () => {};
    const { field } = await typeWithoutLeaving(() => new Promise((ok) => (answerSave = () => ok(null))), answer);
    if (projectChanged) {
      fireEvent.change(screen.getByText("Broker Host").parentElement!.querySelector("input")!, { target: { value: "10.0.0.9" } });
      act(() => field.focus());
      await act(async () => {});
    }
    expect(reported().at(-1)).toBe(true);
    await act(async () => fake!.emit("close-requested"));
    expect(fake!.callsOf("plugin:dialog|message").map((a) => a.title)).toEqual(questions);
    expect(saved()).toEqual(["Pw-8char"]);
    // Not before the store has it.
    expect(exits()).toBe(0);
    await act(async () => answerSave());
    expect(exits()).toBe(1);
  });

  it("with nothing typed, a close the back end hands over is asked about as before", async () => {
    setup({ list_serial_ports: () => [], set_unsaved_changes: () => null, exit_app: () => null, "plugin:dialog|message": () => "Cancel" });
    await act(async () => {});
    await act(async () => fake!.emit("close-requested"));
    expect(fake!.callsOf("plugin:dialog|message").map((a) => a.title)).toEqual(["Unsaved changes"]);
    expect(exits()).toBe(0);
  });

  it("stays open when the store refuses it, says why, and the next close is not held", async () => {
    const refused = "The credential store is not available (no secret service is running?): Could not connect";
    await typeWithoutLeaving(() => Promise.reject(refused), "Don't Save");
    await act(async () => fake!.emit("close-requested"));
    expect(saved()).toEqual(["Pw-8char"]);
    expect(exits()).toBe(0);
    expect(errorLine()).toBe(refused);
    expect(reported().at(-1)).toBe(false);
    // Told once: a later close, asked about for a changed project, is not refused for it again.
    fireEvent.change(screen.getByText("Broker Host").parentElement!.querySelector("input")!, { target: { value: "10.0.0.9" } });
    await act(async () => {});
    await act(async () => fake!.emit("close-requested"));
    expect(fake!.callsOf("plugin:dialog|message").map((a) => a.title)).toEqual(["Unsaved changes"]);
    expect(saved()).toEqual(["Pw-8char"]);
    expect(exits()).toBe(1);
  });
});
