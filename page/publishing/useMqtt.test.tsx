import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type Handler } from "../testing/fakeBridge";
import type { MqttSettings, RegisterRow, Tab } from "../types";
import { newTab } from "../workspace/tabs";
import MqttPanel from "./MqttPanel";
import { mqttStorageKey } from "./mqttSettings";
import { maxPendingPublishBytes, maxPublishesInFlight, useMqtt, utf8Length, type Mqtt } from "./useMqtt";

let fake: FakeBridge | null = null;
afterEach(() => {
  fake?.restore();
  fake = null;
  vi.useRealTimers();
});

// One table at FC 3 holding 0..1 read once, with a formula per address.
const table: Tab = (() => {
  const t = newTab("Boiler");
  return { ...t, modbus: { ...t.modbus, function_code: 3, start_address: 0, quantity: 2 } };
})();
const readRows: RegisterRow[] = [
  { address: 0, value: 250 },
  { address: 1, value: 7 },
];

let hook: Mqtt;

function Page({ tabs = [table] }: { tabs?: Tab[] }) {
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const latest = useRef<Record<string, RegisterRow[]>>({ [table.id]: readRows });
  hook = useMqtt(tabsRef, latest);
  return (
    <MqttPanel
      config={hook.mqtt}
      onChange={hook.setMqtt}
      connected={hook.mqttConnected}
      connecting={hook.mqttConnecting}
      error={hook.mqttError}
      broker={hook.brokerStatus}
      unpublished={hook.unpublished}
      onConnect={() => void hook.connectBroker()}
      onDisconnect={() => void hook.disconnectBroker()}
      onPasswordEdit={hook.editPassword}
    />
  );
}

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

async function start(handlers: Record<string, Handler> = {}, stored?: Partial<MqttSettings>, tabs?: Tab[]) {
  if (stored) localStorage.setItem(mqttStorageKey, JSON.stringify(stored));
  fake = installFakeBridge({
    "plugin:credentials|get": () => null,
    "plugin:credentials|set": () => null,
    "plugin:credentials|delete": () => null,
    connect_mqtt: () => null,
    disconnect_mqtt: () => null,
    publish_mqtt: () => null,
    ...handlers,
  });
  render(<Page tabs={tabs} />);
  await settle();
  fireEvent.click(screen.getByText("MQTT Publish", { exact: false }));
  return fake;
}

const button = () => document.querySelector(".mqtt-panel .btn-mqtt") as HTMLButtonElement;
const hint = () => document.querySelector(".mqtt-panel__hint")?.textContent ?? null;
const badge = () => document.querySelector(".mqtt-panel .status-badge")?.textContent ?? null;
const unpublishedLine = () => document.querySelector(".mqtt-panel__hint--unpublished")?.textContent ?? null;
const errorLine = () => document.querySelector(".mqtt-panel__error")?.textContent ?? null;

async function connect() {
  fireEvent.click(button());
  await settle();
}

describe("useMqtt settings", () => {
  it("writes the settings right after start, with the new client id and without a password", async () => {
    // Stored by an older version: no client id, the password still inside.
    await start({}, { host: "broker.example", topic: "plant/a", password: "old-secret" });
    const stored = JSON.parse(localStorage.getItem(mqttStorageKey)!);
    expect(stored.host).toBe("broker.example");
    expect(stored.topic).toBe("plant/a");
    expect(stored.clientId).toMatch(/^zelvorn-[0-9a-f]{8}$/);
    expect(stored.clientId).toBe(hook.mqtt.clientId);
    expect("password" in stored).toBe(false);
    expect(hook.mqtt.password).toBe("old-secret");
    expect(fake!.callsOf("plugin:credentials|set")).toEqual([{ secret: "old-secret" }]);
  });

  it("takes the password from the store without writing it anywhere else", async () => {
    await start({ "plugin:credentials|get": () => "from-store" }, { host: "h" });
    expect(hook.mqtt.password).toBe("from-store");
    expect(localStorage.getItem(mqttStorageKey)).not.toContain("from-store");
  });

  it.each([
    ["a host and a topic", { host: "h", topic: "t" }, false],
    ["no host", { host: "", topic: "t" }, true],
    ["no topic", { host: "h", topic: "" }, true],
    ["neither", { host: "", topic: "" }, true],
  ])("Connect with %s (%j) is disabled: %s", async (_label, settings, disabled) => {
    await start({}, settings);
    expect(button().textContent).toBe("Connect");
    expect(button().disabled).toBe(disabled);
  });
});

describe("useMqtt saves the password when the field is left", () => {
  const passwordField = () => screen.getByText("Password (optional)").parentElement!.querySelector("input")!;
  const saves = () => fake!.callsOf("plugin:credentials|set").map((a) => a.secret);

  it.each([
    ["Tab", async (user: ReturnType<typeof userEvent.setup>) => user.tab()],
    ["clicking Connect", async (user: ReturnType<typeof userEvent.setup>) => user.click(button())],
    ["Connect with the field still focused", async () => act(() => hook.connectBroker())],
  ])("typed with a pause, it is saved once, whole, on leaving by %s", async (_label, leave) => {
    const f = await start({}, { host: "h" });
    // A clock that also runs by itself, as the test helpers wait on it.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await user.click(passwordField());
    await user.keyboard("secr");
    await act(async () => vi.advanceTimersByTime(2000));
    await user.keyboard("et12");
    await settle();
    expect(hook.mqtt.password).toBe("secret12");
    expect(saves()).toEqual([]);
    expect(hook.passwordPending).toBe(true);
    await leave(user);
    await settle();
    expect(saves()).toEqual(["secret12"]);
    expect(hook.passwordPending).toBe(false);
    // Entering and leaving again without a change saves nothing.
    await user.click(passwordField());
    await user.tab();
    await settle();
    expect(saves()).toEqual(["secret12"]);
    expect(f.callsOf("plugin:credentials|delete")).toEqual([]);
  });

  it("a change left while a save is under way is followed by one more save, of the last value", async () => {
    const answers: (() => void)[] = [];
    await start({ "plugin:credentials|set": () => new Promise<null>((ok) => answers.push(() => ok(null))) }, { host: "h" });
    const user = userEvent.setup();
    const typeAndLeave = async (text: string) => {
      await user.click(passwordField());
      await user.clear(passwordField());
      await user.keyboard(text);
      await user.tab();
      await settle();
    };
    await typeAndLeave("first");
    await typeAndLeave("second");
    await typeAndLeave("third");
    expect(saves()).toEqual(["first"]);
    let settled: boolean | null = null;
    void hook.settlePassword().then((kept) => (settled = kept));
    await act(async () => answers[0]());
    await settle();
    expect(saves()).toEqual(["first", "third"]);
    expect(settled).toBeNull();
    expect(hook.passwordPending).toBe(true);
    await act(async () => answers[1]());
    await settle();
    expect(saves()).toEqual(["first", "third"]);
    expect(settled).toBe(true);
    expect(hook.passwordPending).toBe(false);
  });

  it.each([
    ["nothing typed: at once", "", []],
    ["a typed password: once the store has it", "typed-early", ["typed-early"]],
  ])("waiting for a store that has not answered at start, %s", async (_label, typed, expected) => {
    let answer: (secret: string | null) => void = () => {};
    await start({ "plugin:credentials|get": () => new Promise((ok) => (answer = ok)) }, { host: "h" });
    if (typed) {
      const user = userEvent.setup();
      await user.click(passwordField());
      await user.keyboard(typed);
    }
    let settled: boolean | null = null;
    void hook.settlePassword().then((kept) => (settled = kept));
    await settle();
    expect(settled).toBe(typed ? null : true);
    await act(async () => answer(null));
    await settle();
    expect(saves()).toEqual(expected);
    expect(settled).toBe(true);
  });

  it("an emptied field removes the password from the store on leaving", async () => {
    const f = await start({ "plugin:credentials|get": () => "kept" }, { host: "h" });
    const user = userEvent.setup();
    await user.clear(passwordField());
    await settle();
    expect(f.callsOf("plugin:credentials|delete")).toEqual([]);
    await user.tab();
    await settle();
    expect(f.callsOf("plugin:credentials|delete")).toHaveLength(1);
    expect(saves()).toEqual([]);
  });
});

describe("useMqtt credential store failures", () => {
  const noStore = "The credential store is not available (no secret service is running?): Could not connect: No such file or directory";
  // Enters the field, types, and leaves it unless told to stay.
  const typePassword = async (text: string, leave = true) => {
    const input = screen.getByText("Password (optional)").parentElement!.querySelector("input")!;
    act(() => input.focus());
    fireEvent.change(input, { target: { value: text } });
    if (leave) act(() => input.blur());
    await settle();
  };

  it("shows the store's text when a typed password cannot be kept, and keeps it in memory", async () => {
    await start({ "plugin:credentials|get": () => Promise.reject(noStore), "plugin:credentials|set": () => Promise.reject(noStore) }, { host: "h" });
    expect(errorLine()).toBeNull();
    await typePassword("s3cret");
    expect(errorLine()).toBe(noStore);
    expect(hook.mqtt.password).toBe("s3cret");
    expect(localStorage.getItem(mqttStorageKey)).not.toContain("s3cret");
  });

  it.each([
    ["left before the store answered", true],
    ["still in the field when it answered", false],
  ])("keeps a password typed before the store failed to answer, %s, and says it could not", async (_label, leftFirst) => {
    let refuse: (e: unknown) => void = () => {};
    const f = await start(
      {
        "plugin:credentials|get": () => new Promise((_ok, no) => (refuse = no)),
        "plugin:credentials|set": () => Promise.reject(noStore),
      },
      { host: "h" },
    );
    await typePassword("early", leftFirst);
    expect(errorLine()).toBeNull();
    refuse(noStore);
    await settle();
    if (!leftFirst) {
      expect(f.callsOf("plugin:credentials|set")).toEqual([]);
      act(() => (document.activeElement as HTMLElement).blur());
      await settle();
    }
    expect(f.callsOf("plugin:credentials|set")).toEqual([{ secret: "early" }]);
    expect(errorLine()).toBe(noStore);
  });

  it("shows the text when a password moved from older storage cannot be kept", async () => {
    await start({ "plugin:credentials|set": () => Promise.reject(noStore) }, { host: "h", password: "old-secret" });
    expect(errorLine()).toBe(noStore);
  });

  it.each([
    [
      "the store cannot be read and nothing was typed",
      {
        "plugin:credentials|get": () => Promise.reject(noStore),
        "plugin:credentials|set": () => Promise.reject(noStore),
        "plugin:credentials|delete": () => Promise.reject(noStore),
      },
      null,
    ],
    ["the store is still waiting (an unlock prompt)", { "plugin:credentials|set": () => new Promise(() => {}) }, "pending"],
  ])("says nothing while %s", async (_label, handlers, typed) => {
    await start(handlers as Record<string, Handler>, { host: "h" });
    if (typed) await typePassword(typed);
    expect(errorLine()).toBeNull();
  });

  it.each([
    [
      "a refused publish",
      async () => {
        await connect();
        act(() => hook.publishReading(0));
        await settle();
        fireEvent.click(screen.getByText("Disconnect"));
        await settle();
      },
      "Topic must not contain the wildcards '+' or '#'",
    ],
    ["a refused connect", () => connect(), "invalid args `port` for command `connect_mqtt`: out of range"],
  ])("a later save that works leaves the text of %s standing", async (_label, fail, text) => {
    let storeFails = true;
    await start(
      {
        "plugin:credentials|set": () => (storeFails ? Promise.reject(noStore) : null),
        connect_mqtt: () => (text.startsWith("invalid") ? Promise.reject(text) : null),
        publish_mqtt: () => Promise.reject(text),
      },
      { host: "h" },
    );
    await typePassword("a");
    expect(errorLine()).toBe(noStore);
    await fail();
    expect(errorLine()).toBe(text);
    storeFails = false;
    await typePassword("ab");
    expect(fake!.callsOf("plugin:credentials|set")).toEqual([{ secret: "a" }, { secret: "ab" }]);
    expect(errorLine()).toBe(text);
  });

  it("takes the text away once a later save works", async () => {
    let fail = true;
    await start({ "plugin:credentials|set": () => (fail ? Promise.reject(noStore) : null) }, { host: "h" });
    await typePassword("a");
    expect(errorLine()).toBe(noStore);
    fail = false;
    await typePassword("ab");
    expect(errorLine()).toBeNull();
  });
});

describe("useMqtt connect and disconnect", () => {
  it("sends the settings with empty credentials as null and shows the waiting line until the broker accepts", async () => {
    const f = await start({}, { host: "broker.example", port: 1884, username: "", useTls: true });
    await connect();
    expect(f.callsOf("connect_mqtt")).toEqual([
      { host: "broker.example", port: 1884, clientId: hook.mqtt.clientId, username: null, password: null, useTls: true },
    ]);
    expect(badge()).toBe("WAITING");
    expect(hint()).toBe("Waiting for the broker: connecting…");

    act(() => f.emit("mqtt-status", { accepted: false, error: "Cannot connect to broker.example:1884: Connection refused" }));
    expect(hint()).toBe("Waiting for the broker: Cannot connect to broker.example:1884: Connection refused");
    expect(badge()).toBe("WAITING");
    act(() => f.emit("mqtt-status", { accepted: true, error: null }));
    expect(hint()).toBe("Publishing one JSON message per poll to zelvorn/data.");
    expect(badge()).toBe("CONNECTED");
    act(() => f.emit("mqtt-status", { accepted: false, error: "Connection lost: The connection was lost." }));
    expect(hint()).toBe("Waiting for the broker: Connection lost: The connection was lost.");
    expect(badge()).toBe("WAITING");
    // The page's own flag is still set: readings go on being handed to the back end.
    expect(hook.mqttConnected).toBe(true);

    fireEvent.click(screen.getByText("Disconnect"));
    await settle();
    expect(f.callsOf("disconnect_mqtt")).toHaveLength(1);
    expect(screen.getByText("OFFLINE")).toBeTruthy();
    // What an old client still says later changes nothing, and the next connect starts over.
    act(() => f.emit("mqtt-status", { accepted: true, error: null }));
    await connect();
    expect(hint()).toBe("Waiting for the broker: connecting…");
  });

  it("with the user name set sends both credentials", async () => {
    const f = await start({ "plugin:credentials|get": () => "pw" }, { host: "h", username: "alice" });
    await connect();
    expect(f.callsOf("connect_mqtt")[0]).toMatchObject({ username: "alice", password: "pw" });
  });

  it("shows a refused connect in the error line and stays offline; the next Connect clears it", async () => {
    let refuse = true;
    await start({
      connect_mqtt: () => {
        if (refuse) throw "invalid args `port` for command `connect_mqtt`: out of range";
        return null;
      },
    }, { host: "h" });
    await connect();
    expect(errorLine()).toBe("invalid args `port` for command `connect_mqtt`: out of range");
    expect(screen.getByText("OFFLINE")).toBeTruthy();
    expect(button().textContent).toBe("Connect");
    refuse = false;
    await connect();
    expect(errorLine()).toBeNull();
    expect(screen.getByText("Disconnect")).toBeTruthy();
  });
});

describe("useMqtt publishing", () => {
  const payloadOf = (args: Record<string, unknown>) => JSON.parse(args.payload as string);

  it.each([
    [0, false],
    [1, true],
    [2, false],
    [2, true],
  ])("publishes with QoS %s and retain %s from the settings at that moment", async (qos, retain) => {
    const f = await start({}, { host: "h", topic: "plant/boiler" });
    await connect();
    act(() => hook.setMqtt({ ...hook.mqttRef.current, qos, retain }));
    act(() => hook.publishReading(Date.UTC(2024, 4, 1, 10, 20, 30, 123)));
    await settle();
    const [call] = f.callsOf("publish_mqtt");
    expect(call).toMatchObject({ topic: "plant/boiler", qos, retain });
    expect(payloadOf(call)).toEqual({
      client_id: hook.mqtt.clientId,
      timestamp: "2024-05-01T10:20:30.123Z",
      registers: { "Addr 0": 250, "Addr 1": 7 },
    });
  });

  it.each([
    ["a formula that evaluates", "x/100", 2.5],
    ["a formula with a syntax error", "x/", 250],
    ["a formula with an unknown name", "y*2", 250],
    ["a formula dividing by zero", "x/0", 250],
  ])("with %s (%s) on the register publishes %s", async (_label, formula, expected) => {
    const tab = { ...table, formulas: { 0: formula } };
    const f = await start({}, { host: "h" }, [tab]);
    await connect();
    act(() => hook.publishReading(0));
    await settle();
    expect(payloadOf(f.callsOf("publish_mqtt")[0]).registers).toEqual({ "Addr 0": expected, "Addr 1": 7 });
  });

  it("shows a failed publish in the error line and goes on publishing", async () => {
    let n = 0;
    const f = await start({
      publish_mqtt: () => {
        if (n++ === 0) throw "Topic must not contain the wildcards '+' or '#'";
        return null;
      },
    }, { host: "h" });
    await connect();
    act(() => hook.publishReading(0));
    await settle();
    expect(errorLine()).toBe("Topic must not contain the wildcards '+' or '#'");
    act(() => hook.publishReading(1));
    await settle();
    expect(f.callsOf("publish_mqtt")).toHaveLength(2);
    expect(screen.getByText("Disconnect")).toBeTruthy();
    // A refused publish is an error, not a reading held back for the broker.
    expect(unpublishedLine()).toBeNull();
  });

  // Answers publishes only when the test says so, in the order called.
  function heldPublishes() {
    const waiting: ((ok: boolean) => void)[] = [];
    let open = 0;
    let mostOpen = 0;
    const handler = () =>
      new Promise<null>((resolve, reject) => {
        mostOpen = Math.max(mostOpen, ++open);
        waiting.push((ok) => {
          open--;
          if (ok) resolve(null);
          else reject("MQTT client has stopped: request queue closed");
        });
      });
    const answer = (n: number, ok = true) =>
      act(async () => {
        for (let i = 0; i < n; i++) {
          waiting.shift()!(ok);
          for (let j = 0; j < 5; j++) await Promise.resolve();
        }
      });
    return { handler, answer, mostOpen: () => mostOpen };
  }
  const stamps = (f: FakeBridge) => f.callsOf("publish_mqtt").map((c) => Date.parse(payloadOf(c).timestamp));

  const run = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i);

  it("hands the readings over in the order read, a bounded number at a time; a refused one frees its place", async () => {
    const held = heldPublishes();
    const f = await start({ publish_mqtt: held.handler }, { host: "h" });
    await connect();
    act(() => {
      for (let i = 0; i < 300; i++) hook.publishReading(1000 + i);
    });
    await settle();
    expect(stamps(f)).toEqual(run(1000, maxPublishesInFlight));
    await held.answer(1, false);
    expect(stamps(f)).toEqual(run(1000, maxPublishesInFlight + 1));
    await held.answer(198);
    act(() => hook.publishReading(5000));
    await held.answer(102);
    await settle();
    expect(stamps(f)).toEqual([...run(1000, 300), 5000]);
    expect(held.mostOpen()).toBe(maxPublishesInFlight);
    expect(errorLine()).toBe("MQTT client has stopped: request queue closed");
    expect(unpublishedLine()).toBeNull();
  });

  // One alias makes every payload about 1 MB: the bound holds 67 of them.
  // Written in two-byte characters, so that a count of UTF-16 units would hold twice as many.
  const bigTab: Tab = { ...table, aliases: { 0: "é".repeat(500_000) } };

  it("holds the readings by the bytes of their payloads, drops the newest past the bound and counts them", async () => {
    const held = heldPublishes();
    const f = await start({ publish_mqtt: held.handler }, { host: "h" }, [bigTab]);
    await connect();
    act(() => hook.publishReading(0));
    await settle();
    const size = utf8Length(f.callsOf("publish_mqtt")[0].payload as string);
    expect(size).toBeGreaterThan(1_000_000);
    const kept = Math.floor(maxPendingPublishBytes / size);
    expect(kept).toBe(67);
    act(() => {
      for (let i = 1; i < 100; i++) hook.publishReading(i);
    });
    await settle();
    expect(unpublishedLine()).toBe(`${100 - kept} readings not published while the broker was away`);
    // An answer makes room for one more, the newest reading.
    await held.answer(1);
    act(() => hook.publishReading(200));
    act(() => hook.publishReading(201));
    await settle();
    expect(unpublishedLine()).toBe(`${100 - kept + 1} readings not published while the broker was away`);
    await held.answer(kept);
    await settle();
    expect(stamps(f)).toEqual([...run(0, kept), 200]);

    // The count lasts until Disconnect; the next session starts from none.
    fireEvent.click(screen.getByText("Disconnect"));
    await settle();
    expect(hook.unpublished).toBe(0);
    await connect();
    expect(unpublishedLine()).toBeNull();
  });

  it("drops what waits at Disconnect; a late answer of an old session sends nothing", async () => {
    const held = heldPublishes();
    const f = await start({ publish_mqtt: held.handler }, { host: "h" }, [bigTab]);
    const read = (from: number, n: number) =>
      act(() => {
        for (let i = 0; i < n; i++) hook.publishReading(from + i);
      });
    const window = maxPublishesInFlight;
    await connect();
    await read(0, 100);
    fireEvent.click(screen.getByText("Disconnect"));
    await settle();
    // Answered while offline: nothing of the old session follows.
    await held.answer(1, false);
    expect(stamps(f)).toEqual(run(0, window));

    await connect();
    await read(1000, 100);
    fireEvent.click(screen.getByText("Disconnect"));
    await settle();
    await connect();
    // The new session has the whole bound and its own order.
    await read(2000, 68);
    await settle();
    expect(stamps(f)).toEqual([...run(0, window), ...run(1000, window), ...run(2000, window)]);
    expect(unpublishedLine()).toBe("1 readings not published while the broker was away");
    // The old sessions' answers come late: they make no room in the new one.
    await held.answer(2 * window - 1, false);
    expect(stamps(f)).toEqual([...run(0, window), ...run(1000, window), ...run(2000, window)]);
    await held.answer(67);
    expect(stamps(f)).toEqual([...run(0, window), ...run(1000, window), ...run(2000, 67)]);
    expect(unpublishedLine()).toBe("1 readings not published while the broker was away");
  });

  it.each([
    ["plain text", "abc", 3],
    ["two-byte characters", "é½", 4],
    ["three-byte characters", "€✓", 6],
    ["a surrogate pair", "😀", 4],
    ["mixed", "a€😀é", 10],
  ])("counts the UTF-8 bytes of %s", (_label, text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
    expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });
});
