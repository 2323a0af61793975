// The page-side client of the command bridge. The native side answers a posted
// {cmd, args} text with a JSON text, and reaches back into the page through
// the object registered on window (events and channel messages).

export type UnlistenFn = () => void;
export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

interface NativeHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativeHandler | undefined> };
    __ZELVORN__?: ZelvornBridge;
  }
}

const nativeTransport: Transport = async (cmd, args) => {
  const handler = window.webkit?.messageHandlers?.zelvorn;
  if (!handler) throw "The program's bridge is not available";
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  } catch (e) {
    // A rejected call carries the back end's error text as its message.
    throw e instanceof Error ? e.message : String(e);
  }
  if (typeof reply !== "string") return reply;
  return reply.charCodeAt(0) === PACKED ? unpackColumns(reply) : JSON.parse(reply);
};

// "~": a packed reply of the native side (framework/call.hpp). No JSON text
// begins with it.
const PACKED = 126;

// One function per kind of column keeps each loop's types steady, so the
// engine compiles it once; the arrays are filled first to stay dense.
function unpackBits(text: string, p: number, n: number): boolean[] {
  const out = new Array<boolean>(n).fill(false);
  for (let i = 0; i < n; p++) {
    const six = text.charCodeAt(p) - 48;
    for (let k = 0; k < 6 && i < n; k++, i++) out[i] = ((six >> k) & 1) === 1;
  }
  return out;
}

function unpackNumbers(text: string, p: number, n: number): number[] {
  const out = new Array<number>(n).fill(0);
  for (let i = 0; i < n; i++, p += 3)
    out[i] = ((text.charCodeAt(p) - 48) << 12) | ((text.charCodeAt(p + 1) - 48) << 6) | (text.charCodeAt(p + 2) - 48);
  return out;
}

/** The object that a packed reply stands for: {name: [booleans or numbers], ...}. */
export function unpackColumns(text: string): Record<string, boolean[] | number[]> {
  const headerEnd = text.indexOf("\n");
  const columns = JSON.parse(text.slice(1, headerEnd)) as [string, number, number][];
  const out: Record<string, boolean[] | number[]> = {};
  let p = headerEnd + 1;
  for (const [name, bits, n] of columns) {
    const values = bits ? unpackBits(text, p, n) : unpackNumbers(text, p, n);
    p += bits ? Math.ceil(n / 6) : 3 * n;
    // As JSON.parse makes it: a member named "__proto__" stays a member.
    Object.defineProperty(out, name, { value: values, enumerable: true, writable: true, configurable: true });
  }
  if (p !== text.length) throw new Error("A packed reply of the wrong length");
  return out;
}

let transport: Transport = nativeTransport;

/** Tests replace the native road with a fake. */
export function setTransport(t: Transport | null): void {
  transport = t ?? nativeTransport;
}

// Half of a surrogate pair with no other half beside it.
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// JSON.stringify writes a lone surrogate as a \udXXX escape, which the back
// end's JSON reader refuses with the whole call; as U+FFFD it is a character
// like any other.
function wellFormed(value: unknown): unknown {
  if (typeof value === "string") return value.replace(loneSurrogate, "\ufffd");
  if (Array.isArray(value)) return value.map(wellFormed);
  if (value !== null && typeof value === "object") {
    // fromEntries defines own members, so a "__proto__" key stays a key.
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [wellFormed(k), wellFormed(v)]));
  }
  return value;
}

// How JSON.stringify writes a lone half; a text without it has none to mend.
const surrogateEscape = /\\u[dD][89a-fA-F]/;

function toWire(args: Record<string, unknown>): Record<string, unknown> {
  // A Channel serialises itself through toJSON.
  const text = JSON.stringify(args);
  const wire = JSON.parse(text) as Record<string, unknown>;
  return surrogateEscape.test(text) ? (wellFormed(wire) as Record<string, unknown>) : wire;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport(cmd, toWire(args)) as Promise<T>;
}

// ---- events ----
const listeners = new Map<number, { event: string; handler: (e: BridgeEvent<unknown>) => void }>();
let nextListenerId = 1;
// An event nobody listens to: a page still starting may yet listen, one that
// listened before or whose views stopped will not.
const listenedBefore = new Set<string>();
let viewsStopped = false;

/** The page's views have stopped: no listener is coming any more. */
export function markViewsStopped(): void {
  viewsStopped = true;
}

export async function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const id = nextListenerId++;
  await invoke("plugin:event|listen", { event, handler: id });
  listeners.set(id, { event, handler: handler as (e: BridgeEvent<unknown>) => void });
  listenedBefore.add(event);
  return () => {
    if (!listeners.delete(id)) return;
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}

// ---- channels ----
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

// ---- plug-ins ----
export type MessageKind = "info" | "warning" | "error";
export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  /** Button labels; the answer is the label of the chosen one. */
  buttons?: { yes?: string; no?: string; cancel?: string; ok?: string };
}
export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface FileDialogOptions {
  title?: string;
  filters?: FileFilter[];
  defaultPath?: string;
}

export const dialog = {
  message(message: string, options: MessageOptions = {}): Promise<string> {
    return invoke<string>("plugin:dialog|message", { message, ...options });
  },
  save(options: FileDialogOptions = {}): Promise<string | null> {
    return invoke<string | null>("plugin:dialog|save", { ...options });
  },
  open(options: FileDialogOptions = {}): Promise<string | null> {
    return invoke<string | null>("plugin:dialog|open", { ...options });
  },
};

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:shell|open", { path: url });
}

/** The operating system's protected store, one secret under a fixed name. */
export const credentials = {
  get(): Promise<string | null> {
    return invoke<string | null>("plugin:credentials|get", {});
  },
  set(secret: string): Promise<void> {
    return invoke<void>("plugin:credentials|set", { secret });
  },
  remove(): Promise<void> {
    return invoke<void>("plugin:credentials|delete", {});
  },
};

// ---- what the native side calls ----
export interface ZelvornBridge {
  invoke: typeof invoke;
  listen: typeof listen;
  Channel: typeof Channel;
  /**
   * Native → page: an event for every listener of its name. Whether one
   * heard it; null when none did but the page may still be starting.
   */
  emit(event: string, payload: unknown): boolean | null;
  /** Native → page: one message of a channel, in the order sent. */
  channel(id: number, message: unknown): void;
}

export const bridge: ZelvornBridge = {
  invoke,
  listen,
  Channel,
  emit(event, payload) {
    let heard = false;
    for (const l of [...listeners.values()]) {
      if (l.event !== event) continue;
      heard = true;
      l.handler({ event, payload });
    }
    return heard || listenedBefore.has(event) || viewsStopped ? heard : null;
  },
  channel(id, message) {
    channels.get(id)?.onmessage(message);
  },
};

if (typeof window !== "undefined") window.__ZELVORN__ = bridge;
