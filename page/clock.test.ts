import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type ClockModule = typeof import("./clock");

// A dedicated worker in this thread: it runs the very script the page hands
// to new Worker (from its Blob), on the test's fake timers, and delivers
// messages both ways asynchronously, as a real worker does.
class InProcessWorker {
  static made: InProcessWorker[] = [];
  static refuse = false;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  toWorker: unknown[] = [];
  terminated = false;
  private scope: { onmessage: ((e: { data: unknown }) => void) | null; postMessage(d: unknown): void };
  private queue: unknown[] = [];
  private loaded = false;

  constructor(url: string) {
    if (InProcessWorker.refuse) throw new Error("SecurityError");
    InProcessWorker.made.push(this);
    this.scope = {
      onmessage: null,
      postMessage: (data) => queueMicrotask(() => !this.terminated && this.onmessage?.({ data } as MessageEvent)),
    };
    const source = blobs.get(url)!.parts.join("");
    queueMicrotask(() => {
      new Function("self", source)(this.scope);
      this.loaded = true;
      for (const d of this.queue.splice(0)) this.scope.onmessage?.({ data: d });
    });
  }
  postMessage(data: unknown) {
    this.toWorker.push(data);
    if (this.terminated) return;
    if (this.loaded) queueMicrotask(() => this.scope.onmessage?.({ data }));
    else this.queue.push(data);
  }
  terminate() {
    this.terminated = true;
    this.scope.onmessage = null;
  }
  fail() {
    this.onerror?.(new Event("error"));
  }
}

// The Blob the page builds the worker from; jsdom's cannot be read back at once.
class SourceBlob {
  constructor(readonly parts: string[]) {}
}
const blobs = new Map<string, SourceBlob>();

async function freshClock(): Promise<ClockModule> {
  vi.resetModules();
  return import("./clock");
}

// Lets the worker load and messages cross, then moves fake time on.
async function pass(ms: number) {
  await vi.advanceTimersByTimeAsync(0);
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  InProcessWorker.made = [];
  InProcessWorker.refuse = false;
  blobs.clear();
  let n = 0;
  vi.stubGlobal("Worker", InProcessWorker);
  vi.stubGlobal("Blob", SourceBlob);
  // jsdom has no object URLs.
  URL.createObjectURL = (b: Blob | MediaSource) => {
    const url = `blob:clock-${++n}`;
    blobs.set(url, b as unknown as SourceBlob);
    return url;
  };
});

afterEach(() => {
  delete (URL as { createObjectURL?: unknown }).createObjectURL;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("the page's clock", () => {
  it("runs intervals and timeouts in one worker, at their own periods", async () => {
    const clock = await freshClock();
    const ticks: string[] = [];
    const stopFast = clock.every(100, () => ticks.push("fast"));
    clock.every(250, () => ticks.push("slow"));
    clock.after(330, () => ticks.push("once"));
    await pass(1000);
    expect(InProcessWorker.made).toHaveLength(1);
    expect(ticks.filter((t) => t === "fast")).toHaveLength(10);
    expect(ticks.filter((t) => t === "slow")).toHaveLength(4);
    expect(ticks.filter((t) => t === "once")).toHaveLength(1);
    // The page armed nothing of its own: every timer went to the worker.
    expect(InProcessWorker.made[0].toWorker).toEqual([
      { op: "interval", id: 1, ms: 100 },
      { op: "interval", id: 2, ms: 250 },
      { op: "timeout", id: 3, ms: 330 },
    ]);
    stopFast();
    const before = ticks.length;
    await pass(1000);
    expect(ticks.slice(before)).toEqual(["slow", "slow", "slow", "slow"]);
    expect(InProcessWorker.made[0].toWorker).toContainEqual({ op: "clear", id: 1 });
  });

  it("never calls a timer stopped before it fired, even with its message already on the way", async () => {
    const clock = await freshClock();
    const fn = vi.fn();
    const stop = clock.after(100, fn);
    await vi.advanceTimersByTimeAsync(0);
    // The worker fires and posts; the page stops the timer before the message lands.
    vi.advanceTimersByTime(100);
    stop();
    await pass(500);
    expect(fn).not.toHaveBeenCalled();

    const tick = vi.fn();
    const stopTick = clock.every(50, () => {
      tick();
      stopTick();
    });
    await pass(500);
    expect(tick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["no Worker at all", () => vi.stubGlobal("Worker", undefined)],
    ["a Worker that refuses the Blob", () => (InProcessWorker.refuse = true)],
  ])("with %s, the page's own timers serve", async (_label, setup) => {
    setup();
    const clock = await freshClock();
    const fn = vi.fn();
    const stop = clock.every(100, fn);
    await pass(450);
    expect(fn).toHaveBeenCalledTimes(4);
    stop();
    await pass(450);
    expect(fn).toHaveBeenCalledTimes(4);
    const once = vi.fn();
    clock.after(100, once);
    await pass(300);
    expect(once).toHaveBeenCalledTimes(1);
  });

  it("hands running timers to the page when the worker fails", async () => {
    const clock = await freshClock();
    const fn = vi.fn();
    clock.every(100, fn);
    const stopped = vi.fn();
    clock.every(100, stopped)();
    await pass(300);
    expect(fn).toHaveBeenCalledTimes(3);
    InProcessWorker.made[0].fail();
    expect(InProcessWorker.made[0].terminated).toBe(true);
    await pass(500);
    expect(fn).toHaveBeenCalledTimes(8);
    expect(stopped).not.toHaveBeenCalled();
    // Later timers go to the page at once; no second worker is tried.
    const later = vi.fn();
    clock.after(100, later);
    await pass(100);
    expect(later).toHaveBeenCalledTimes(1);
    expect(InProcessWorker.made).toHaveLength(1);
  });
});
