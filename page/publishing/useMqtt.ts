// Broker settings, the connection flag and the message of every reading.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { credentials, invoke } from "../bridge";
import type { MqttSettings, RegisterRow, Tab } from "../types";
import { errorText } from "../monitor/engine";
import { mqttPayload, mqttRegisters } from "./mqttMessage";
import { loadMqttSettings, storeMqttSettings } from "./mqttSettings";

export interface Mqtt {
  mqtt: MqttSettings;
  setMqtt: (s: MqttSettings) => void;
  mqttRef: MutableRefObject<MqttSettings>;
  mqttConnected: boolean;
  mqttConnectedRef: MutableRefObject<boolean>;
  mqttConnecting: boolean;
  mqttError: string;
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
  const [mqttError, setMqttError] = useState("");
  // The password last known to be in the credential store.
  const storedPassword = useRef<string | null>(null);

  const setMqtt = useCallback((s: MqttSettings) => {
    mqttRef.current = s;
    setMqttState(s);
  }, []);

  // The password comes from the credential store; one left in older storage moves there.
  useEffect(() => {
    let live = true;
    if (initial.legacyPassword !== null) {
      storedPassword.current = initial.legacyPassword;
      credentials.set(initial.legacyPassword).catch(() => {});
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
          credentials.set(typed).catch(() => {});
        }
      })
      .catch(() => {
        storedPassword.current = "";
      });
    return () => {
      live = false;
    };
  }, [initial, setMqtt]);

  useEffect(() => storeMqttSettings(mqtt), [mqtt]);

  useEffect(() => {
    if (storedPassword.current === null || storedPassword.current === mqtt.password) return;
    storedPassword.current = mqtt.password;
    const save = mqtt.password === "" ? credentials.remove() : credentials.set(mqtt.password);
    // Without a store the password stays in memory only.
    save.catch(() => {});
  }, [mqtt.password]);

  const connectBroker = useCallback(async () => {
    const s = mqttRef.current;
    setMqttError("");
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
  }, []);

  const publishReading = useCallback(
    (timestamp: number) => {
      const s = mqttRef.current;
      const payload = mqttPayload(s.clientId, timestamp, mqttRegisters(tabsRef.current, latestRows.current));
      invoke("publish_mqtt", { topic: s.topic, payload, qos: s.qos, retain: s.retain }).catch((e) =>
        setMqttError(errorText(e)),
      );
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
    connectBroker,
    disconnectBroker,
    publishReading,
  };
}
