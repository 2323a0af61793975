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
  // The password last known to be in the credential store.
  const storedPassword = useRef<string | null>(null);
  // The store's last failure as shown, so that a later save that works takes it away.
  const storeError = useRef("");

  const setMqtt = useCallback((s: MqttSettings) => {
    mqttRef.current = s;
    setMqttState(s);
  }, []);

  // A password that cannot be kept works for this session only: the user
  // must hear it now, not from the broker after the next start.
  const savePassword = useCallback((password: string) => {
    const save = password === "" ? credentials.remove() : credentials.set(password);
    save.then(
      () => {
        if (storeError.current === "") return;
        const shown = storeError.current;
        storeError.current = "";
        setMqttError((e) => (e === shown ? "" : e));
      },
      (e) => {
        storeError.current = errorText(e);
        setMqttError(storeError.current);
      },
    );
  }, []);

  // The password comes from the credential store; one left in older storage moves there.
  useEffect(() => {
    let live = true;
    if (initial.legacyPassword !== null) {
      storedPassword.current = initial.legacyPassword;
      savePassword(initial.legacyPassword);
      return;
    }
    credentials
      .get()
      .then((secret) => {
        storedPassword.current = secret ?? "";
        if (!live) return;
        const typed = mqttRef.current.password;
        if (secret && typed === "") setMqtt({ ...mqttRef.current, password: secret });
        else if (typed !== "" && typed !== secret) {
          // Typed before the store answered: that edit is the one to keep.
          storedPassword.current = typed;
          savePassword(typed);
        }
      })
      .catch(() => {
        // Nothing to say unless the user gave a password, which needs keeping.
        storedPassword.current = "";
        const typed = mqttRef.current.password;
        if (live && typed !== "") {
          storedPassword.current = typed;
          savePassword(typed);
        }
      });
    return () => {
      live = false;
    };
  }, [initial, setMqtt, savePassword]);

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

  useEffect(() => {
    if (storedPassword.current === null || storedPassword.current === mqtt.password) return;
    storedPassword.current = mqtt.password;
    // Without a store the password stays in memory only.
    savePassword(mqtt.password);
  }, [mqtt.password, savePassword]);

  const dropWaitingPublishes = () => {
    publishSession.current++;
    waitingPublishes.current = [];
    pendingBytes.current = 0;
    inFlight.current = 0;
  };

  const connectBroker = useCallback(async () => {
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
  }, []);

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
    mqttConnected,
    mqttConnectedRef,
    mqttConnecting,
    mqttError,
    brokerStatus,
    unpublished,
    connectBroker,
    disconnectBroker,
    publishReading,
  };
}
