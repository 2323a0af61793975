// The program's processes as /proc shows them: the web processes it starts
// (through bwrap when sandboxed) and the CPU time of the whole tree.
import fs from "node:fs";

function readStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  // pid (comm) state ppid ...; comm may hold blanks and parentheses.
  const close = stat.lastIndexOf(")");
  const fields = stat.slice(close + 2).split(" ");
  // fields[0] is the state (field 3): utime and stime are fields 14 and 15.
  return { comm: stat.slice(stat.indexOf("(") + 1, close), ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

/** `pid` and every process below it: [{pid, comm, ticks}]. */
export function processTree(pid) {
  const children = new Map();
  const all = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const s = { pid: Number(name), ...readStat(name) };
      all.set(s.pid, s);
      if (!children.has(s.ppid)) children.set(s.ppid, []);
      children.get(s.ppid).push(s);
    } catch {
      // gone meanwhile
    }
  }
  const found = all.has(pid) ? [all.get(pid)] : [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      found.push(c);
      walk(c.pid);
    }
  };
  walk(pid);
  return found;
}

/** Pids of the web processes below `pid`. */
export function webProcessesOf(pid) {
  return processTree(pid)
    .filter((p) => p.comm.startsWith("WebKitWebProces"))
    .map((p) => p.pid);
}

/**
 * The CPU that `pid` and its processes used over `ms`, in cores (1 = one
 * core busy all the time). Processes that end meanwhile count up to their
 * last reading.
 */
export async function treeCpu(pid, ms) {
  const hz = 100; // USER_HZ on Linux
  const before = new Map(processTree(pid).map((p) => [p.pid, p.ticks]));
  const last = new Map(before);
  const start = Date.now();
  while (Date.now() - start < ms) {
    await new Promise((r) => setTimeout(r, 100));
    for (const p of processTree(pid)) last.set(p.pid, p.ticks);
  }
  let ticks = 0;
  for (const [p, t] of last) ticks += t - (before.get(p) ?? 0);
  return ticks / hz / ((Date.now() - start) / 1000);
}
