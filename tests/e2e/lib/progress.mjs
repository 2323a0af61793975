// A node --test reporter for tests/e2e/run: keeps, in the file named by
// $ZELVORN_E2E_PROGRESS, one line saying where the file is now, so that a
// file ended at its time limit can be reported with the test that hung.
// It prints nothing; the usual reporter runs beside it.
import fs from "node:fs";

const out = process.env.ZELVORN_E2E_PROGRESS;

// A test or suite that has begun and not ended: `ended` counts its children that ended.
const open = [];
let ended = 0;

function describe() {
  // The file itself shows as an entry named by its path.
  const path = open.filter((e) => !(e.nesting === 0 && e.name === e.file));
  if (path.length === 0) {
    return ended > 0
      ? "after its last test: every test ended, but the file did not exit (something it started still runs)"
      : "before its first test (loading the file)";
  }
  const names = path.map((e) => e.name).join(" > ");
  const last = path[path.length - 1];
  // Children that ended and none running: what runs is an after hook.
  const where = last.ended > 0 ? `in a hook after the tests of "${names}"` : `in "${names}"`;
  return `${where} (line ${last.line})`;
}

function write() {
  if (!out) return;
  // Renamed into place: the runner may read it while the file is killed.
  fs.writeFileSync(`${out}.tmp`, describe() + "\n");
  fs.renameSync(`${out}.tmp`, out);
}

export default async function* progress(source) {
  write();
  for await (const event of source) {
    const d = event.data;
    if (event.type === "test:dequeue") {
      open.push({ name: d.name, nesting: d.nesting, file: d.file, line: d.line, ended: 0 });
    } else if (event.type === "test:pass" || event.type === "test:fail") {
      let i = open.length - 1;
      while (i >= 0 && !(open[i].name === d.name && open[i].nesting === d.nesting)) i--;
      if (i < 0) continue;
      open.splice(i, 1);
      if (!(d.nesting === 0 && d.name === d.file)) ended++;
      const parent = open.findLast((e) => e.nesting === d.nesting - 1);
      if (parent) parent.ended++;
    } else {
      continue;
    }
    write();
  }
}
