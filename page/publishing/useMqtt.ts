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
 * Publishes still waiting for their answer. Past this a reading is not
 * published: a silent broker must not make the page and the back end hold
 * every reading of the outage.
 */
export const maxPendingPublishes = 100;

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
  const pendingPublishes = useRef(0);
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

  const connectBroker = useCallback(async () => {
    const s = mqttRef.current;
    setMqttError("");
    setBrokerStatus(brokerNotYetAnswered);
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
    unpublishedRef.current = 0;
    setUnpublished(0);
  }, []);

  const resumeBroker = useCallback((status: unknown) => {
    mqttConnectedRef.current = true;
    setConnected(true);
    if (status !== null && status !== undefined) setBrokerStatus(readStatus(status));
  }, []);

  const publishReading = useCallback(
    (timestamp: number) => {
      // The oldest waiting readings are the ones that go out once the broker answers.
      if (pendingPublishes.current >= maxPendingPublishes) {
        setUnpublished(++unpublishedRef.current);
        return;
      }
      const s = mqttRef.current;
      const payload = mqttPayload(s.clientId, timestamp, mqttRegisters(tabsRef.current, latestRows.current));
      pendingPublishes.current++;
      invoke("publish_mqtt", { topic: s.topic, payload, qos: s.qos, retain: s.retain })
        .catch((e) => setMqttError(errorText(e)))
        .finally(() => {
          pendingPublishes.current--;
        });
    },
    [tabsRef, latestRows],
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
    resumeBroker,
  };
}
