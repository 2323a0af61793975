// A long table in the real program, served by the program's own simulator on
// loopback, and page scripts that watch how it is drawn while it scrolls.
// Shared by the scrolling tests and benchmarks.
import { freePort, freshPage, waitFor, fieldHelpers } from "./app.mjs";

const helpers = `
  window.__lt = {
    ${fieldHelpers}
    rx() {
      return Number(document.querySelectorAll(".mb-config__stats .stat__value")[1].textContent);
    },
  };
  return true;`;

export const functionCodes = { coils: "FC01 — Read Coils", holding: "FC03 — Read Holding Registers" };

/**
 * A fresh page with one table, connected, nothing read yet: to the slave at
 * `port` on loopback, or else to the program's own simulator on a free port.
 */
export async function connectTable(app, { kind, quantity, interval, port: slavePort }) {
  await freshPage(app);
  await app.eval(helpers);
  const port = slavePort ?? (await freePort());
  if (!slavePort) {
    const started = await app.invoke("start_modbus_server", { port });
    if (!started.ok) throw new Error(`start_modbus_server: ${started.error}`);
  }
  await app.click(".conn-panel__mode-toggle .mode-tab:nth-child(2)");
  await app.eval(`window.__lt.set(".conn-panel", "Port", ${port}); return 1;`);
  await app.eval(
    `window.__lt.pickIn(window.__lt.field(".mb-config", "Function Code").querySelector(".dropdown-trigger"), ${JSON.stringify(functionCodes[kind])}); return 1;`,
  );
  await app.eval(`window.__lt.set(".mb-config", "Quantity", ${quantity}); return 1;`);
  if (interval) await app.eval(`window.__lt.set(".mb-config", "Poll Interval (ms)", ${interval}); return 1;`);
  await app.click(".btn-connect");
  await waitFor(async () => (await app.eval(`return document.querySelector(".status-badge").textContent`)) === "ONLINE", 10000, "the tab to connect");
  return port;
}

export async function readOnce(app) {
  const before = await app.eval(`return window.__lt.rx();`);
  await app.click(".btn-read-once");
  await waitFor(async () => (await app.eval(`return window.__lt.rx();`)) === before + 1, 10000, "the read to be filed");
}

/** Waits for the page's next two frames, so that what a script changed has been drawn. */
export async function painted(app) {
  await app.webdriver("POST", "/execute/async", {
    script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    args: [],
  });
}

/**
 * Page script: the table's scroll area, its visible part below the sticky
 * header, and how much of that the spacers standing in for rows not drawn
 * take up (px): the part that shows no rows.
 */
export const coverage = `
  window.__coverage = () => {
    const s = document.querySelector(".app__main .reg-table-scroll");
    const box = s.getBoundingClientRect();
    const head = s.querySelector("thead").getBoundingClientRect();
    const top = Math.max(box.top + s.clientTop, head.bottom);
    const bottom = box.top + s.clientTop + s.clientHeight;
    let unfilled = 0;
    for (const spacer of s.querySelectorAll("tbody .reg-table__spacer")) {
      const r = spacer.getBoundingClientRect();
      unfilled += Math.max(0, Math.min(bottom, r.bottom) - Math.max(top, r.top));
    }
    return { scrollTop: s.scrollTop, unfilled, rows: s.querySelectorAll("tbody tr[data-row]").length };
  };
  return true;`;

/**
 * Page script: records, at every animation frame until stopped, the
 * scroll position and the visible part no drawn row covers.
 */
export const startFrameProbe = `
  const frames = [];
  window.__probe = { frames, on: true };
  const tick = () => {
    if (!window.__probe.on) return;
    frames.push(window.__coverage());
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;`;

/** Page script: stops the probe and answers its frames. */
export const stopFrameProbe = `window.__probe.on = false; return window.__probe.frames;`;

/**
 * The frames of a probe from the first move of the scroll position to the
 * last one; a frame is blank when more than half a pixel of the visible part
 * has no row.
 */
export function scrollFrames(frames) {
  const moved = frames.map((f, i) => i > 0 && f.scrollTop !== frames[i - 1].scrollTop);
  const first = moved.indexOf(true);
  const last = moved.lastIndexOf(true);
  const seen = first < 0 ? [] : frames.slice(first, last + 1);
  return { frames: seen, blank: seen.filter((f) => f.unfilled > 0.5) };
}
