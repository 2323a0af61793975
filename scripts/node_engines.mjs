// Does this Node.js satisfy the "engines.node" range of every package the
// page's lock file pins? npm itself only warns (EBADENGINE), and the tooling
// then fails later in ways that do not name the cause.
// Usage: node scripts/node_engines.mjs page/package-lock.json
// Prints one line naming the packages that refuse this Node.js, exit 1.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

function parse(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+].*)?$/.exec(text);
  if (!m) throw new Error(`not a version: "${text}"`);
  const part = (s) => (s === undefined || /^[xX*]$/.test(s) ? undefined : Number(s));
  const [major, minor, patch] = [part(m[1]), part(m[2]), part(m[3])];
  // "1.x.3" reads as "1.x": nothing counts after a wildcard.
  if (major === undefined) return [];
  if (minor === undefined) return [major];
  if (patch === undefined) return [major, minor];
  return [major, minor, patch];
}

const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const full = (p) => [p[0] ?? 0, p[1] ?? 0, p[2] ?? 0];
// The lowest version above every version that the partial version covers.
function bump(p) {
  if (p.length === 1) return [p[0] + 1, 0, 0];
  if (p.length === 2) return [p[0], p[1] + 1, 0];
  return [p[0], p[1], p[2] + 1];
}

/** One comparator as a list of [op, version] tests that must all hold. */
function comparator(text) {
  const m = /^(>=|<=|>|<|=|\^|~>?)?(.*)$/.exec(text);
  const op = m[1] ?? "";
  const p = parse(m[2]);
  if (p.length === 0) return op === "<" || op === ">" ? [["<", [0, 0, 0]]] : [];
  switch (op) {
    case ">=": return [[">=", full(p)]];
    case ">": return [[">=", bump(p)]];
    case "<": return [["<", full(p)]];
    case "<=": return [["<", bump(p)]];
    case "~": case "~>":
      return [[">=", full(p)], ["<", p.length === 1 ? [p[0] + 1, 0, 0] : [p[0], p[1] + 1, 0]]];
    case "^": {
      const upper = p[0] > 0 || p.length === 1 ? [p[0] + 1, 0, 0]
        : p[1] > 0 || p.length === 2 ? [0, p[1] + 1, 0] : [0, 0, p[2] + 1];
      return [[">=", full(p)], ["<", upper]];
    }
    default: return [[">=", full(p)], ["<", bump(p)]];
  }
}

/** True when version (text) lies in the range (npm's range syntax). */
export function satisfies(version, range) {
  const v = parse(version);
  if (v.length !== 3) throw new Error(`not a full version: "${version}"`);
  return range.split("||").some((alternative) => {
    const text = alternative.trim().replace(/(>=|<=|>|<|=|\^|~>?)\s+/g, "$1");
    let tests;
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) {
      tests = [[">=", full(parse(hyphen[1]))]];
      const hi = parse(hyphen[2]);
      if (hi.length) tests.push(hi.length === 3 ? ["<=", hi] : ["<", bump(hi)]);
    } else {
      tests = text === "" ? [] : text.split(/\s+/).flatMap(comparator);
    }
    return tests.every(([op, w]) => {
      const c = cmp(v, w);
      return op === ">=" ? c >= 0 : op === "<" ? c < 0 : c <= 0;
    });
  });
}

/** The packages of a lock file (v2 or v3) whose engines refuse this version. */
export function refusing(lock, version, platform = process.platform) {
  const out = [];
  for (const [path, meta] of Object.entries(lock.packages ?? {})) {
    if (path === "" || !meta.engines?.node) continue;
    // Packages for other systems (fsevents) are never installed here.
    if (meta.os && !meta.os.includes(platform)) continue;
    if (!satisfies(version, meta.engines.node)) {
      out.push(`${path.replace(/^.*node_modules\//, "")} ${meta.version} (node ${meta.engines.node})`);
    }
  }
  return out;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const lock = JSON.parse(readFileSync(process.argv[2], "utf8"));
  const bad = refusing(lock, process.version);
  if (bad.length) {
    const shown = bad.slice(0, 3).join(", ") + (bad.length > 3 ? ` and ${bad.length - 3} more` : "");
    console.log(`setup: Node.js ${process.version} is not supported by the page's tooling: ${shown}`);
    process.exit(1);
  }
}
