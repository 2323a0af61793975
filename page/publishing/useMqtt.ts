// Broker settings, the connection flag and the message of every reading.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { credentials, invoke, listen } from "../bridge";
import type { MqttSettings, RegisterRow, Tab } from "../types";
import { errorText } from "../monitor/engine";
import { mqttPayload, mqttRegisters } from "./mqttMessage";
import { loadMqttSettings, storeMqttSettings } from "./mqttSettings";

/** What the back end's event loop last said about the broker ("mqtt-status"). */
export interface BrokerStatus {
  accepted: boolean;
  error: string | null;
}

export const brokerNotYetAnswered: BrokerStatus = { accepted: false, error: null };

/**
 * The UTF-8 bytes of the payloads of the readings that wait to be handed to
 * the back end or for its answer. Past this a reading is
 * not published: a broker that stays away must not make the page hold every
 * reading of the outage. At least 30 s of 8 tables of 125 registers read
 * every 100 ms (about 24 KB a reading); hours for small tables.
 */
export const maxPendingPublishBytes = 64 * 1024 * 1024;

/** The UTF-8 length of a text. */
export function utf8Length(s: string): number {
  let n = s.length;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    // A surrogate pair is 4 bytes: 2 for each half.
    if (c >= 0x80) n += c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 1 : 2;
  }
  return n;
}

/**
 * Publishes handed over and not yet answered. The back end queues them in
 * the order called; more than one at a time keeps a busy page from slowing
 * the backlog after an outage to its own pace.
 */
export const maxPublishesInFlight = 16;

interface WaitingPublish {
  topic: string;
  payload: string;
  qos: number;
  retain: boolean;
  bytes: number;
}

function readStatus(payload: unknown): BrokerStatus {
  const p = (payload ?? {}) as Record<string, unknown>;
  return { accepted: p.accepted === true, error: typeof p.error === "string" && p.error !== "" ? p.error : null };
}

export interface Mqtt {
  mqtt: MqttSettings;
  setMqtt: (s: MqttSettings) => void;
  mqttRef: MutableRefObject<MqttSettings>;
  /** The password field was entered (true) or left (false): it is saved on leaving. */
  editPassword: (editing: boolean) => void;
  /** A typed password is not yet in the credential store, or on its way there. */
  passwordPending: boolean;
  /** Hands the typed password to the store and waits for it; false when the store failed. */
  settlePassword: () => Promise<boolean>;
  mqttConnected: boolean;
  mqttConnectedRef: MutableRefObject<boolean>;
  mqttConnecting: boolean;
  mqttError: string;
  brokerStatus: BrokerStatus;
  /** Readings left unpublished since the last Connect, while publishes waited on the broker. */
  unpublished: number;
  connectBroker: () => Promise<void>;
  disconnectBroker: () => Promise<void>;
  publishReading: (timestamp: number) => void;
  /** Goes on with the session the back end still has, in its last state (a page started again after it stopped). */
  resumeBroker: (status: unknown) => void;
}

export function useMqtt(
  tabsRef: MutableRefObject<Tab[]>,
  latestRows: MutableRefObject<Record<string, RegisterRow[]>>,
): Mqtt {
  const [initial] = useState(loadMqttSettings);
  const [mqtt, setMqttState] = useState<MqttSettings>(initial.settings);
  const mqttRef = useRef(mqtt);
  mqttRef.current = mqtt;
  const [mqttConnected, setConnected] = useState(false);
  const mqttConnectedRef = useRef(false);
  const [mqttConnecting, setConnecting] = useState(false);
  const connectingRef = useRef(false);
  const [mqttError, setMqttError] = useState("");
  const [brokerStatus, setBrokerStatus] = useState<BrokerStatus>(brokerNotYetAnswered);
  // Readings not yet handed over, oldest first; the back end holds a call
  // while its queue is full.
  const waitingPublishes = useRef<WaitingPublish[]>([]);
  const pendingBytes = useRef(0);
  const inFlight = useRef(0);
  // Bumped by Connect and Disconnect: a late answer of an earlier session's
  // publish must not send this session's readings.
  const publishSession = useRef(0);
  const [unpublished, setUnpublished] = useState(0);
  const unpublishedRef = useRef(0);
  // The password last handed to the credential store; null until the store has answered at start.
  const storedPassword = useRef<string | null>(null);
  // The store's last failure as shown, so that a later save that works takes it away.
  const storeError = useRef("");
  // The field is being typed into: its value goes to the store only once the user leaves it,
  // since the store may answer the first save with a prompt that takes the keyboard.
  const passwordEditing = useRef(false);
  // Asked for (at a close) before the store had answered at start, while the field was still being typed into.
  const commitAsked = useRef(false);
  // One save at a time; what is left meanwhile waits, and only the last value does.
  const saveRunning = useRef(false);
  const nextSave = useRef<string | null>(null);
  const lastSaveKept = useRef(true);
  const whenSaved = useRef<((kept: boolean) => void)[]>([]);
  const [handedPassword, setHandedPassword] = useState<string | null>(null);
  const [saveBusy, setSaveBusy] = useState(false);

  const setMqtt = useCallback((s: MqttSettings) => {
    mqttRef.current = s;
    setMqttState(s);
  }, []);

  const handOverPassword = useCallback((password: string) => {
    storedPassword.current = password;
    setHandedPassword(password);
  }, []);

  // `kept`: whether the saves waited for have kept the password.
  const settleWaiters = useCallback((kept: boolean) => {
    // A store still to answer at start matters only for a password typed meanwhile.
    const unanswered = storedPassword.current === null && mqttRef.current.password !== "";
    if (unanswered || saveRunning.current || nextSave.current !== null) return;
    whenSaved.current.splice(0).forEach((w) => w(kept));
  }, []);

  // A password that cannot be kept works for this session only: the user
  // must hear it now, not from the broker after the next start.
  const runSaves = useCallback(
    function run() {
      if (saveRunning.current || nextSave.current === null) return;
      const password = nextSave.current;
      nextSave.current = null;
      saveRunning.current = true;
      setSaveBusy(true);
      const save = password === "" ? credentials.remove() : credentials.set(password);
      save
        .then(
          () => {
            lastSaveKept.current = true;
            if (storeError.current === "") return;
            const shown = storeError.current;
            storeError.current = "";
            setMqttError((e) => (e === shown ? "" : e));
          },
          (e) => {
            lastSaveKept.current = false;
            storeError.current = errorText(e);
            setMqttError(storeError.current);
          },
        )
        .finally(() => {
          saveRunning.current = false;
          if (nextSave.current !== null) return run();
          setSaveBusy(false);
          settleWaiters(lastSaveKept.current);
        });
    },
    [settleWaiters],
  );

  const savePassword = useCallback(
    (password: string) => {
      handOverPassword(password);
      nextSave.current = password;
      runSaves();
    },
    [handOverPassword, runSaves],
  );

  // Before the store has answered at start, its answer does this.
  const commitPassword = useCallback(() => {
    if (storedPassword.current === null) return;
    const typed = mqttRef.current.password;
    if (typed !== storedPassword.current) savePassword(typed);
  }, [savePassword]);

  const editPassword = useCallback(
    (editing: boolean) => {
      passwordEditing.current = editing;
      if (!editing) commitPassword();
    },
    [commitPassword],
  );

  // Hands the password over now and waits for the store; false when the store failed.
  const settlePassword = useCallback((): Promise<boolean> => {
    if (storedPassword.current === null) commitAsked.current = true;
    commitPassword();
    return new Promise((resolve) => {
      whenSaved.current.push(resolve);
      settleWaiters(true);
    });
  }, [commitPassword, settleWaiters]);

  // The password comes from the credential store; one left in older storage moves there.
  useEffect(() => {
    let live = true;
    if (initial.legacyPassword !== null) {
      savePassword(initial.legacyPassword);
      return;
    }
    credentials
      .get()
      .then((secret) => {
        handOverPassword(secret ?? "");
        if (!live) return;
        const typed = mqttRef.current.password;
        if (secret && typed === "") setMqtt({ ...mqttRef.current, password: secret });
        // Typed before the store answered: that edit is the one to keep.
        else if (!passwordEditing.current || commitAsked.current) commitPassword();
        settleWaiters(lastSaveKept.current);
      })
      .catch(() => {
        // Nothing to say unless the user gave a password, which needs keeping.
        handOverPassword("");
        if (live && (!passwordEditing.current || commitAsked.current)) commitPassword();
        settleWaiters(lastSaveKept.current);
      });
    return () => {
      live = false;
    };
  }, [initial, setMqtt, handOverPassword, savePassword, commitPassword, settleWaiters]);

  useEffect(() => storeMqttSettings(mqtt), [mqtt]);

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    listen<unknown>("mqtt-status", (e) => {
      // A client the page has let go of has nothing to say.
      if (!mqttConnectedRef.current && !connectingRef.current) return;
      setBrokerStatus(readStatus(e.payload));
    })
      .then((un) => {
        if (live) unlisten = un;
        else un();
      })
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  // A password set otherwise than by typing (an opened project) is kept at once.
  useEffect(() => {
    if (!passwordEditing.current) commitPassword();
  }, [mqtt.password, commitPassword]);

  const dropWaitingPublishes = () => {
    publishSession.current++;
    waitingPublishes.current = [];
    pendingBytes.current = 0;
    inFlight.current = 0;
  };

  const connectBroker = useCallback(async () => {
    commitPassword();
    const s = mqttRef.current;
    setMqttError("");
    setBrokerStatus(brokerNotYetAnswered);
    dropWaitingPublishes();
    unpublishedRef.current = 0;
    setUnpublished(0);
    connectingRef.current = true;
    setConnecting(true);
    try {
      await invoke("connect_mqtt", {
        host: s.host,
        port: s.port,
        clientId: s.clientId,
        username: s.username === "" ? null : s.username,
        password: s.password === "" ? null : s.password,
        useTls: s.useTls,
      });
      mqttConnectedRef.current = true;
      setConnected(true);
    } catch (e) {
      setMqttError(errorText(e));
    } finally {
      connectingRef.current = false;
      setConnecting(false);
    }
  }, [commitPassword]);

  const disconnectBroker = useCallback(async () => {
    try {
      await invoke("disconnect_mqtt");
    } catch {
      // Offline in any case.
    }
    mqttConnectedRef.current = false;
    setConnected(false);
    dropWaitingPublishes();
    unpublishedRef.current = 0;
    setUnpublished(0);
  }, []);

  const resumeBroker = useCallback((status: unknown) => {
    mqttConnectedRef.current = true;
    setConnected(true);
    if (status !== null && status !== undefined) setBrokerStatus(readStatus(status));
  }, []);

  const handOver = useCallback(() => {
    while (inFlight.current < maxPublishesInFlight && waitingPublishes.current.length > 0) {
      const next = waitingPublishes.current.shift()!;
      inFlight.current++;
      const session = publishSession.current;
      invoke("publish_mqtt", { topic: next.topic, payload: next.payload, qos: next.qos, retain: next.retain })
        .catch((e) => setMqttError(errorText(e)))
        .finally(() => {
          if (session !== publishSession.current) return;
          pendingBytes.current -= next.bytes;
          inFlight.current--;
          handOver();
        });
    }
  }, []);

  const publishReading = useCallback(
    (timestamp: number) => {
      const s = mqttRef.current;
      const payload = mqttPayload(s.clientId, timestamp, mqttRegisters(tabsRef.current, latestRows.current));
      const bytes = utf8Length(payload);
      // The newest is left out: what waits goes on from the last reading the broker got, with one gap.
      if (pendingBytes.current + bytes > maxPendingPublishBytes) {
        setUnpublished(++unpublishedRef.current);
        return;
      }
      pendingBytes.current += bytes;
      waitingPublishes.current.push({ topic: s.topic, payload, qos: s.qos, retain: s.retain, bytes });
      handOver();
    },
    [tabsRef, latestRows, handOver],
  );

  return {
    mqtt,
    setMqtt,
    mqttRef,
    editPassword,
    passwordPending: saveBusy || mqtt.password !== (handedPassword ?? ""),
    settlePassword,
    mqttConnected,
    mqttConnectedRef,
    mqttConnecting,
    mqttError,
    brokerStatus,
    unpublished,
    connectBroker,
    disconnectBroker,
    publishReading,
    resumeBroker,
  };
}
