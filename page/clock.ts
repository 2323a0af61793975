// The page's timers. WebKit puts the timers of a hidden page (window
// minimised, unmapped, covered, on another workspace) on a one-second grid,
// which would cost nine readings of ten at a 100 ms poll. A dedicated
// worker's timers are not held back and its messages reach the page at once,
// so every timer here runs in one small worker made from a Blob. Without
// workers (tests under jsdom, or a worker that fails) the page's own timers
// serve, looked up at each call so that fake timers in tests take effect.

export type Stop = () => void;

interface Timer {
  fn: () => void;
  ms: number;
  repeat: boolean;
  /** The page timer standing in while there is no worker. */
  pageHandle?: ReturnType<typeof setTimeout>;
}

// Runs inside the worker: arms and clears timers by the page's ids and posts
// an id back each time its timer fires.
const workerSource = `"use strict";
const handles = new Map();
self.onmessage = (e) => {
  const { op, id, ms } = e.data;
  if (op === "clear") {
    clearTimeout(handles.get(id));
    handles.delete(id);
  } else if (op === "interval") {
    handles.set(id, setInterval(() => self.postMessage(id), ms));
  } else {
    handles.set(id, setTimeout(() => {
      handles.delete(id);
      self.postMessage(id);
    }, ms));
  }
};`;

const timers = new Map<number, Timer>();
let nextId = 1;
// undefined: not tried yet; null: none to be had, page timers serve.
let worker: Worker | null | undefined;

function fire(id: number): void {
  const t = timers.get(id);
  if (!t) return; // cleared while its message was on the way
  if (!t.repeat) timers.delete(id);
  t.fn();
}

function armOnPage(id: number, t: Timer): void {
  t.pageHandle = t.repeat ? globalThis.setInterval(() => fire(id), t.ms) : globalThis.setTimeout(() => fire(id), t.ms);
}

function timerWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker === "undefined" || typeof Blob === "undefined" || typeof URL.createObjectURL !== "function") {
    return null;
  }
  try {
    const w = new Worker(URL.createObjectURL(new Blob([workerSource], { type: "text/javascript" })));
    w.onmessage = (e: MessageEvent<number>) => fire(e.data);
    w.onerror = () => {
      // A worker that cannot run hands its timers to the page, slower when
      // hidden but never silent.
      if (worker !== w) return;
      worker = null;
      w.terminate();
      for (const [id, t] of timers) armOnPage(id, t);
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

function start(fn: () => void, ms: number, repeat: boolean): Stop {
  const id = nextId++;
  const t: Timer = { fn, ms, repeat };
  timers.set(id, t);
  const w = timerWorker();
  if (w) w.postMessage({ op: repeat ? "interval" : "timeout", id, ms });
  else armOnPage(id, t);
  return () => {
    if (!timers.delete(id)) return;
    if (t.pageHandle !== undefined) {
      if (t.repeat) globalThis.clearInterval(t.pageHandle);
      else globalThis.clearTimeout(t.pageHandle);
    }
    worker?.postMessage({ op: "clear", id });
  };
}

/** Calls fn every ms milliseconds, the first time one period from now, until stopped. */
export function every(ms: number, fn: () => void): Stop {
  return start(fn, ms, true);
}

/** Calls fn once, ms milliseconds from now, unless stopped first. */
export function after(ms: number, fn: () => void): Stop {
  return start(fn, ms, false);
}
