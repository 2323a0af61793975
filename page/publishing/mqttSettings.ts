// The broker settings: defaults, and their place in local storage. The
// password never goes there: it lives in memory and the credential store.
import type { MqttSettings } from "../types";

export const mqttStorageKey = "modbus-mqtt-config";

export function randomClientId(): string {
  const bytes = new Uint8Array(4);
  crypto.getRandomValues(bytes);
  return "zelvorn-" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function defaultMqttSettings(): MqttSettings {
  return {
    host: "",
    port: 1883,
    clientId: randomClientId(),
    username: "",
    password: "",
    useTls: false,
    topic: "zelvorn/data",
    qos: 0,
    retain: false,
  };
}

export interface LoadedMqttSettings {
  settings: MqttSettings;
  /** A password an older version left in storage; it moves to the credential store. */
  legacyPassword: string | null;
}

export function loadMqttSettings(): LoadedMqttSettings {
  const defaults = defaultMqttSettings();
  let parsed: unknown;
  try {
    const text = localStorage.getItem(mqttStorageKey);
    parsed = text === null ? undefined : JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed))
    return { settings: defaults, legacyPassword: null };
  const settings = { ...defaults, ...(parsed as Partial<MqttSettings>) };
  const legacy = (parsed as Record<string, unknown>).password;
  const legacyPassword = typeof legacy === "string" && legacy !== "" ? legacy : null;
  if (legacyPassword === null) settings.password = "";
  return { settings, legacyPassword };
}

export function storeMqttSettings(settings: MqttSettings): void {
  const { password: _password, ...rest } = settings;
  try {
    localStorage.setItem(mqttStorageKey, JSON.stringify(rest));
  } catch {
    // A refused write must not stop the page.
  }
}
