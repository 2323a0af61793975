import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type Handler } from "../testing/fakeBridge";
import ServerSimulator from "./ServerSimulator";
import type { ServerSnapshot } from "./serverLogic";

const N = 65536;

function snapshot(fill: (i: number) => number = () => 0): ServerSnapshot {
  return {
    coils: Array.from({ length: N }, (_, i) => fill(i) % 2 === 1),
    discrete_inputs: Array.from({ length: N }, (_, i) => fill(i) % 2 === 0),
    holding_registers: Array.from({ length: N }, (_, i) => fill(i) % 65536),
    input_registers: Array.from({ length: N }, (_, i) => (fill(i) + 1) % 65536),
  };
}

let fake: FakeBridge;

/** A fake back end with a real table behind set/reset, so refreshes show edits. */
function serverBackEnd(opts: { running?: boolean; ip?: Handler } = {}) {
  let snap = snapshot((i) => i * 3);
  let running = opts.running ?? false;
  fake = installFakeBridge({
    is_server_running: () => running,
    get_local_ip: opts.ip ?? (() => "192.168.1.20"),
    get_server_registers: () => snap,
    start_modbus_server: () => {
      running = true;
      return null;
    },
    stop_modbus_server: () => {
      running = false;
      return null;
    },
    set_server_register: (a) => {
      const key = a.regType as keyof ServerSnapshot;
      const arr = snap[key] as (number | boolean)[];
      arr[a.address as number] = key === "coils" || key === "discrete_inputs" ? a.value !== 0 : (a.value as number);
      snap = { ...snap };
      return null;
    },
    reset_server_registers: () => {
      snap = snapshot();
      return null;
    },
    randomize_server_registers: () => null,
  });
}

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});
const advance = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

function rowValues(): [string, string][] {
  return [...document.querySelectorAll(".server-reg-row")].map((r) => [
    r.querySelector(".server-reg-addr")!.textContent!,
    r.querySelector(".server-reg-val, .server-reg-edit")!.textContent!,
  ]);
}

/** The value cell of the row with this address on the shown page. */
function valueCell(address: number): HTMLElement {
  const row = [...document.querySelectorAll(".server-reg-row")].find(
    (r) => r.querySelector(".server-reg-addr")!.textContent === String(address),
  )!;
  return row.querySelector(".server-reg-val") as HTMLElement;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  fake?.restore();
  vi.restoreAllMocks();
});

describe("ServerSimulator", () => {
  it("asks once at mount whether the server runs, for the local address and for a snapshot", async () => {
    serverBackEnd({ running: true });
    render(<ServerSimulator />);
    await flush();
    expect(fake.callsOf("is_server_running")).toHaveLength(1);
    expect(fake.callsOf("get_local_ip")).toHaveLength(1);
    expect(fake.callsOf("get_server_registers")).toHaveLength(1);
    // It believed the answer: running, so the Stop button and the refresh timer.
    expect(screen.getByText("Running")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    await advance(500);
    expect(fake.callsOf("get_server_registers")).toHaveLength(2);
  });

  it("shows 32 rows from the page start, held to the last full page", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    let rows = rowValues();
    expect(rows).toHaveLength(32);
    expect(rows[0]).toEqual(["0", "0"]);
    expect(rows[31]).toEqual(["31", "93"]);

    const start = screen.getByLabelText("Start address:") as HTMLInputElement;
    fireEvent.change(start, { target: { value: "70000" } });
    rows = rowValues();
    // The field keeps what was typed; the page is held to the last full one.
    expect(start.value).toBe("70000");
    expect(rows).toHaveLength(32);
    expect(rows[0]).toEqual(["65504", String((65504 * 3) % 65536)]);
    expect(rows[31][0]).toBe("65535");

    fireEvent.change(start, { target: { value: "-40" } });
    expect(rowValues()[0][0]).toBe("0");

    // A new table keeps the page start.
    fireEvent.change(start, { target: { value: "100" } });
    fireEvent.click(screen.getByRole("button", { name: "Input Registers" }));
    expect(rowValues()[0]).toEqual(["100", "301"]);
    expect(screen.getByText("read-only by client")).toBeTruthy();
  });

  it.each([
    ["12abc", 12],
    ["  7", 7],
    ["65535", 65535],
  ])("commits %j in the holding-register editor as %s and refreshes", async (text, value) => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    expect(editor.value).toBe("15");
    fireEvent.change(editor, { target: { value: text } });
    fireEvent.keyDown(editor, { key: "Enter" });
    await flush();
    expect(fake.callsOf("set_server_register")).toEqual([{ regType: "holding_registers", address: 5, value }]);
    expect(fake.callsOf("get_server_registers")).toHaveLength(2);
    expect(rowValues()[5]).toEqual(["5", String(value)]);
  });

  it.each([
    ["70000", "Enter"],
    ["abc", "Enter"],
    ["-3", "Enter"],
    ["99", "Escape"],
  ])("drops %j on %s and keeps the old value", async (text, key) => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    fireEvent.change(editor, { target: { value: text } });
    fireEvent.keyDown(editor, { key });
    fireEvent.blur(editor);
    await flush();
    expect(fake.callsOf("set_server_register")).toEqual([]);
    expect(document.querySelector(".server-reg-edit")).toBeNull();
    expect(rowValues()[5]).toEqual(["5", "15"]);
  });

  it("commits on leaving the editor without Enter", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    fireEvent.change(editor, { target: { value: "321" } });
    fireEvent.blur(editor);
    await flush();
    expect(fake.callsOf("set_server_register")).toEqual([{ regType: "holding_registers", address: 5, value: 321 }]);
    expect(document.querySelector(".server-reg-edit")).toBeNull();
    expect(rowValues()[5]).toEqual(["5", "321"]);
  });

  it("commits on leaving the editor, once", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    fireEvent.change(editor, { target: { value: "400" } });
    fireEvent.keyDown(editor, { key: "Enter" });
    fireEvent.blur(editor);
    await flush();
    expect(fake.callsOf("set_server_register")).toEqual([{ regType: "holding_registers", address: 5, value: 400 }]);
  });

  it("toggles coils, and offers no editing of input registers or discrete inputs", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Coils" }));
    // Coil 0 is clear (0*3 even), coil 1 set (3 odd).
    const toggles = document.querySelectorAll<HTMLButtonElement>(".server-coil-toggle");
    expect([toggles[0].textContent, toggles[1].textContent]).toEqual(["OFF", "ON"]);
    fireEvent.click(toggles[0]);
    await flush();
    fireEvent.click(document.querySelectorAll<HTMLButtonElement>(".server-coil-toggle")[1]);
    await flush();
    expect(fake.callsOf("set_server_register")).toEqual([
      { regType: "coils", address: 0, value: 1 },
      { regType: "coils", address: 1, value: 0 },
    ]);
    expect(rowValues().slice(0, 2)).toEqual([
      ["0", "1"],
      ["1", "0"],
    ]);
    expect(document.querySelectorAll(".server-coil-toggle")[0].textContent).toBe("ON");

    fireEvent.click(screen.getByRole("button", { name: "Discrete Inputs" }));
    const di = document.querySelectorAll<HTMLButtonElement>(".server-coil-toggle");
    expect([...di].every((b) => b.disabled)).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Input Registers" }));
    fireEvent.click(valueCell(5));
    expect(document.querySelector(".server-reg-edit")).toBeNull();
  });

  it("shows an edit's or a reset's failure and does not refresh", async () => {
    serverBackEnd();
    fake.on("set_server_register", () => {
      throw "Unknown register type: holding_registers";
    });
    fake.on("reset_server_registers", () => {
      throw "reset failed";
    });
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    fireEvent.change(editor, { target: { value: "1" } });
    fireEvent.keyDown(editor, { key: "Enter" });
    await flush();
    expect(document.querySelector(".server-error")!.textContent).toBe("Unknown register type: holding_registers");
    fireEvent.click(screen.getByRole("button", { name: "Reset All" }));
    await flush();
    expect(document.querySelector(".server-error")!.textContent).toBe("reset failed");
    expect(fake.callsOf("get_server_registers")).toHaveLength(1);
  });

  it("resets all tables and refreshes", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    expect(rowValues()[1]).toEqual(["1", "3"]);
    fireEvent.click(screen.getByRole("button", { name: "Reset All" }));
    await flush();
    expect(fake.callsOf("reset_server_registers")).toHaveLength(1);
    expect(rowValues()[1]).toEqual(["1", "0"]);
  });

  it("refreshes every 500 ms only while running", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    await advance(3000);
    expect(fake.callsOf("get_server_registers")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await flush();
    expect(fake.callsOf("start_modbus_server")).toEqual([{ port: 5020 }]);
    await advance(1500);
    expect(fake.callsOf("get_server_registers")).toHaveLength(4);

    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await flush();
    expect(screen.getByText("Stopped")).toBeTruthy();
    await advance(3000);
    expect(fake.callsOf("get_server_registers")).toHaveLength(4);
  });

  it("does not stack refreshes behind a slow snapshot, and never shows an older answer over a newer one", async () => {
    serverBackEnd({ running: true });
    const pending: ((s: ServerSnapshot) => void)[] = [];
    render(<ServerSimulator />);
    await flush();
    fake.on("get_server_registers", () => new Promise<ServerSnapshot>((res) => pending.push(res)));
    await advance(500);
    expect(pending).toHaveLength(1);
    await advance(2000);
    expect(pending).toHaveLength(1);

    // An edit's refresh overtakes the slow timer refresh.
    fake.on("set_server_register", () => null);
    fireEvent.click(valueCell(5));
    const editor = document.querySelector(".server-reg-edit") as HTMLInputElement;
    fireEvent.change(editor, { target: { value: "8" } });
    fireEvent.keyDown(editor, { key: "Enter" });
    await flush();
    expect(pending).toHaveLength(2);
    await act(async () => pending[1](snapshot(() => 8)));
    expect(rowValues()[5]).toEqual(["5", "8"]);
    await act(async () => pending[0](snapshot(() => 1)));
    expect(rowValues()[5]).toEqual(["5", "8"]);
  });

  it.each([
    ["192.168.1.20", "From this PC: 127.0.0.1:5020 \u00a0·\u00a0 From network: 192.168.1.20:5020"],
    ["127.0.0.1", "From this PC: 127.0.0.1:5020"],
    [null, "From this PC: 127.0.0.1:5020"],
  ])("with local address %s the hint reads %j", async (ip, hint) => {
    serverBackEnd({
      ip: () => {
        if (ip === null) throw "no address";
        return ip;
      },
    });
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await flush();
    expect(document.querySelector(".server-info")!.textContent).toContain(
      "Listening on port 5020 — all network interfaces",
    );
    expect(document.querySelector(".server-info__hint")!.textContent).toBe(hint);
  });

  it.each([
    ["502", "Cannot bind to port 502: Address in use", true],
    ["5021", "Cannot bind to port 5021: Address in use", false],
  ])("a failed start on port %s shows the back end's text (suffix %s)", async (port, text, suffix) => {
    serverBackEnd();
    fake.on("start_modbus_server", () => {
      throw text;
    });
    render(<ServerSimulator />);
    await flush();
    fireEvent.change(screen.getByLabelText("Listen Port"), { target: { value: port } });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await flush();
    expect(fake.callsOf("start_modbus_server")).toEqual([{ port: Number(port) }]);
    const shown = document.querySelector(".server-error")!.textContent!;
    expect(shown.startsWith(text)).toBe(true);
    expect(shown.includes("ports below 1024 require admin privileges")).toBe(suffix);
    expect(screen.getByText("Stopped")).toBeTruthy();
  });
});

describe("value generator panel", () => {
  const generatorSwitch = () => screen.getByLabelText("Random Data Generator") as HTMLInputElement;

  it("calls at once when switched on, then every interval, and restarts on a change", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    await flush();
    expect(fake.callsOf("randomize_server_registers")).toEqual([
      { regTypes: ["holding_registers"], startAddr: 0, count: 10, minVal: 0, maxVal: 65535 },
    ]);
    expect(screen.getByText("Randomizing every 1s · addr 0–9 · 1 type(s)")).toBeTruthy();
    await advance(2000);
    expect(fake.callsOf("randomize_server_registers")).toHaveLength(3);

    // Ticking a table restarts the timer with a call at once, tables in ticking order.
    fireEvent.click(within(document.querySelector(".random-panel")!).getByLabelText("Coils"));
    await flush();
    const calls = fake.callsOf("randomize_server_registers");
    expect(calls).toHaveLength(4);
    expect(calls[3].regTypes).toEqual(["holding_registers", "coils"]);

    fireEvent.click(screen.getByRole("button", { name: "250ms" }));
    await flush();
    expect(fake.callsOf("randomize_server_registers")).toHaveLength(5);
    await advance(1000);
    expect(fake.callsOf("randomize_server_registers")).toHaveLength(9);
  });

  it("writes a failure to the console after \"randomize error:\" and keeps going", async () => {
    serverBackEnd();
    fake.on("randomize_server_registers", () => {
      throw "Invalid args for randomize_server_registers";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    await flush();
    expect(log).toHaveBeenCalledWith("randomize error:", "Invalid args for randomize_server_registers");
    expect(document.querySelector(".server-error")).toBeNull();
    await advance(1000);
    expect(log).toHaveBeenCalledTimes(2);
  });

  it("marks the generated rows of the selected table only while on", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    const marked = () =>
      [...document.querySelectorAll(".server-reg-row--random .server-reg-addr")].map((e) => Number(e.textContent));
    expect(marked()).toEqual([]);
    fireEvent.click(generatorSwitch());
    fireEvent.change(screen.getByPlaceholderText("Start"), { target: { value: "30" } });
    fireEvent.change(screen.getByPlaceholderText("Count"), { target: { value: "5" } });
    expect(marked()).toEqual([30, 31]);
    fireEvent.click(screen.getByRole("button", { name: "Coils" }));
    expect(marked()).toEqual([]);
  });

  it("is switched off by Stop and makes no further calls", async () => {
    serverBackEnd({ running: true });
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await flush();
    expect(generatorSwitch().checked).toBe(false);
    expect(document.querySelector(".random-toggle__label")!.textContent).toBe("OFF");
    const n = fake.callsOf("randomize_server_registers").length;
    await advance(5000);
    expect(fake.callsOf("randomize_server_registers")).toHaveLength(n);
  });

  it("holds the interval to 100 ms and keeps the last ticked table", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    const interval = screen.getByTitle("Custom interval (ms)") as HTMLInputElement;
    fireEvent.change(interval, { target: { value: "50" } });
    expect(interval.value).toBe("50");
    fireEvent.click(generatorSwitch());
    expect(screen.getByText("Randomizing every 100ms · addr 0–9 · 1 type(s)")).toBeTruthy();
    const holding = within(document.querySelector(".random-panel")!).getByLabelText(
      "Holding Registers",
    ) as HTMLInputElement;
    fireEvent.click(holding);
    expect(holding.checked).toBe(true);
  });
});

/**
 * Types into a field key by key as a person does: each key leaves the text the
 * field shows now plus that key (the first one replacing a selection), so a
 * field that rewrites its text between keys is typed into as rewritten.
 */
function typeKeys(field: HTMLInputElement, keys: string[], overSelection = false) {
  keys.forEach((key, i) => {
    const current = i === 0 && overSelection ? "" : field.value;
    const text = key === "Backspace" ? current.slice(0, -1) : current + key;
    fireEvent.keyDown(field, { key });
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyUp(field, { key });
  });
}

describe("number fields of the simulator view, typed key by key", () => {
  const generatorSwitch = () => screen.getByLabelText("Random Data Generator") as HTMLInputElement;
  const badge = () => document.querySelector(".random-active-badge")?.textContent;
  const calls = () => fake.callsOf("randomize_server_registers");

  it.each([
    // typed over the selection, the badge, the interval each key set
    ["50", "100ms", [100, 100]],
    ["300", "300ms", [100, 100, 300]],
    ["2500", "2.5s", [100, 100, 250, 2500]],
    ["99999", "60s", [100, 100, 999, 9999, 60000]],
    ["2147483648", "60s", [100, 100, 214, 2147, 21474, 60000, 60000, 60000, 60000, 60000]],
  ])("the interval typed as %s keeps its text and runs at %s", async (typed, shown, steps) => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    await flush();
    const interval = screen.getByTitle("Custom interval (ms)") as HTMLInputElement;
    const texts: string[] = [];
    const badges: (string | undefined)[] = [];
    let before = calls().length;
    let restarts = 0;
    [...typed].forEach((key, i) => {
      typeKeys(interval, [key], i === 0);
      texts.push(interval.value);
      badges.push(badge());
      if (calls().length > before) restarts++;
      before = calls().length;
    });
    await flush();
    expect(texts).toEqual([...typed].map((_, i) => typed.slice(0, i + 1)));
    expect(badges).toEqual(steps.map((ms) => `Randomizing every ${ms >= 1000 ? ms / 1000 + "s" : ms + "ms"} · addr 0–9 · 1 type(s)`));
    expect(badge()).toBe(`Randomizing every ${shown} · addr 0–9 · 1 type(s)`);
    // Each key that changed the interval restarted the generator with a call at once.
    expect(restarts).toBe(steps.filter((ms, i) => ms !== (i === 0 ? 1000 : steps[i - 1])).length);
    // The timer runs at the interval set.
    const n = calls().length;
    await advance(steps[steps.length - 1] * 3);
    expect(calls().length - n).toBe(3);
  });

  it("an emptied interval field stays empty and runs at 100 ms until a preset replaces it", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    const interval = screen.getByTitle("Custom interval (ms)") as HTMLInputElement;
    typeKeys(interval, ["Backspace", "Backspace", "Backspace", "Backspace"]);
    expect(interval.value).toBe("");
    expect(badge()).toBe("Randomizing every 100ms · addr 0–9 · 1 type(s)");
    fireEvent.click(screen.getByRole("button", { name: "5s" }));
    expect(interval.value).toBe("5000");
  });

  it.each([
    ["Start", "startAddr", "0", { startAddr: 8, count: 10, minVal: 0, maxVal: 65535 }],
    ["Count", "count", "10", { startAddr: 0, count: 8, minVal: 0, maxVal: 65535 }],
    ["Min", "minVal", "0", { startAddr: 0, count: 10, minVal: 8, maxVal: 65535 }],
    ["Max", "maxVal", "65535", { startAddr: 0, count: 10, minVal: 0, maxVal: 8 }],
  ])("the %s field empties with Backspace, takes 8 and restarts the generator at once", async (placeholder, arg, initial, args) => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    fireEvent.click(generatorSwitch());
    await flush();
    const field = screen.getByPlaceholderText(placeholder) as HTMLInputElement;
    expect(field.value).toBe(initial);
    typeKeys(field, Array(initial.length).fill("Backspace"));
    await flush();
    expect(field.value).toBe("");
    // An empty field sets 0: the typed number goes through unchanged.
    expect(calls()[calls().length - 1]).toMatchObject({ [arg]: 0 });
    const before = calls().length;
    typeKeys(field, ["8"]);
    await flush();
    expect(field.value).toBe("8");
    expect(calls().length).toBe(before + 1);
    expect(calls()[calls().length - 1]).toEqual({ regTypes: ["holding_registers"], ...args });
  });

  it("the start address empties, takes what is typed and holds the page to the tables", async () => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    const start = screen.getByLabelText("Start address:") as HTMLInputElement;
    typeKeys(start, ["Backspace"]);
    expect(start.value).toBe("");
    expect(rowValues()[0][0]).toBe("0");
    const seen: string[][] = [];
    for (const key of "400000") {
      typeKeys(start, [key]);
      seen.push([start.value, rowValues()[0][0]]);
    }
    expect(seen).toEqual([
      ["4", "4"],
      ["40", "40"],
      ["400", "400"],
      ["4000", "4000"],
      ["40000", "40000"],
      ["400000", "65504"],
    ]);
    expect(rowValues()[31][0]).toBe("65535");
  });

  it.each([
    // [typed, first row shown, how it is committed]
    ["70000", "65504", "blur"],
    ["-40", "0", "Enter"],
    ["1e3", "1000", "blur"],
    ["12.7", "12", "Enter"],
    ["", "0", "blur"],
  ])("the start address keeps %s while typing and shows the page start %s after %s", async (typed, first, commit) => {
    serverBackEnd();
    render(<ServerSimulator />);
    await flush();
    const start = screen.getByLabelText("Start address:") as HTMLInputElement;
    fireEvent.change(start, { target: { value: typed } });
    expect(start.value).toBe(typed);
    expect(rowValues()[0][0]).toBe(first);
    if (commit === "Enter") fireEvent.keyDown(start, { key: "Enter" });
    else fireEvent.blur(start);
    expect(start.value).toBe(first);
    expect(rowValues()[0][0]).toBe(first);
  });
});
