// A stand-in for the native side in page tests: records every call and
// answers through per-command handlers.
import { bridge, setTransport } from "../bridge";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  on(cmd: string, handler: Handler): void;
  callsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload?: unknown): void;
  sendToChannel(id: number, message: unknown): void;
  restore(): void;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const fake: FakeBridge = {
    calls: [],
    handlers: { "plugin:event|listen": () => null, "plugin:event|unlisten": () => null, ...handlers },
    on(cmd, handler) {
      fake.handlers[cmd] = handler;
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    emit(event, payload = null) {
      bridge.emit(event, payload);
    },
    sendToChannel(id, message) {
      bridge.channel(id, message);
    },
    restore() {
      setTransport(null);
    },
  };
  setTransport(async (cmd, args) => {
    fake.calls.push({ cmd, args });
    const h = fake.handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return await h(args);
  });
  return fake;
}
