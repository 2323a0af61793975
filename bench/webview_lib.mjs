// Helpers of the benchmarks that drive the real program: CPU time of a
// process tree from /proc, medians with spread, project files.
import fs from "node:fs";

const TICK = 100; // clock ticks per second of /proc's times (USER_HZ)

/** Every descendant of pid (pid included), found through /proc's parent ids. */
export function processTree(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), Number(fields[1]));
    } catch {
      /* gone meanwhile */
    }
  }
  const tree = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [child, parent] of parents)
      if (tree.has(parent) && !tree.has(child)) {
        tree.add(child);
        grew = true;
      }
  }
  return [...tree];
}

/** utime + stime of a process (all its threads), or of one thread, in ms. */
export function cpuMs(pid, tid) {
  try {
    const file = tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`;
    const stat = fs.readFileSync(file, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return ((Number(f[11]) + Number(f[12])) * 1000) / TICK;
  } catch {
    return 0;
  }
}

export function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

/** Total CPU of the tree rooted at pid, as a share of one core (%), over ms. */
export async function treeCpuPercent(pid, ms) {
  const pids = processTree(pid);
  const before = pids.reduce((s, p) => s + cpuMs(p), 0);
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  const after = pids.reduce((s, p) => s + cpuMs(p), 0);
  return ((after - before) / (performance.now() - t0)) * 100;
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

/** "median (min–max, n)" with the given number of decimals. */
export const spread = (xs, digits = 1) =>
  `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}, n=${xs.length})`;

/** A stored table as a project file holds it. */
export function storedTab(name, port, { quantity = 125, interval = 100, aliases = 0 } = {}) {
  const names = {};
  for (let a = 0; a < aliases; a++) names[a] = `${name} sensor ${a} pressure reading`;
  return {
    name,
    connection: {
      mode: "tcp",
      serial: { port: "", baud_rate: 9600, data_bits: 8, stop_bits: 1, parity: "None", timeout_ms: 1000 },
      tcp: { host: "127.0.0.1", port, timeout_ms: 1000 },
    },
    modbus: { slave_id: 1, function_code: 3, start_address: 0, quantity, poll_interval_ms: interval },
    display: { mode: "unsigned", formatOverrides: {}, aliases: names, formulas: {} },
  };
}

export function projectText(tabs) {
  const mqtt = { host: "", port: 1883, clientId: "zelvorn-bench", username: "", useTls: false, topic: "zelvorn/data", qos: 0, retain: false };
  return JSON.stringify({ kind: "zelvorn-project", version: 3, tabs, mqtt }, null, 2);
}

/**
 * Page script: opens the project at the preset path (its file name given, new
 * for each open); answers the ms from the click until the opened tables are
 * in the document and laid out (frames are not waited for: their clock here
 * follows the load of the machine, not the page).
 */
export const openAndTime = `const [name, done] = arguments;
  const shown = () => { const m = document.querySelector(".project-msg"); return m && m.textContent.startsWith(name); };
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    void document.body.offsetHeight;
    done(performance.now() - t0);
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  const t0 = performance.now();
  [...document.querySelectorAll("button")].find((b) => b.textContent === "Open Config").click();`;

/** Page script: clicks a button by its text; answers whether it was there and enabled. */
export const clickText = `const b = [...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]);
  if (!b || b.disabled) return false; b.click(); return true;`;
