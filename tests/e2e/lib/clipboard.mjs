// The X selections as other programs leave them: xclip offering a text under
// one target, or nobody owning CLIPBOARD and PRIMARY at all.
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { waitFor } from "./app.mjs";

const xwin = path.join(path.dirname(fileURLToPath(import.meta.url)), "xwin.py");

function served(selection, target) {
  try {
    return execFileSync("xclip", ["-selection", selection, "-t", target, "-o"], { encoding: "utf8", timeout: 2000 });
  } catch {
    return null;
  }
}

/**
 * xclip owns `selection` and serves `text` under `target` until the returned
 * process is ended; resolves once it does.
 */
export async function offerSelection(text, { selection = "clipboard", target = "UTF8_STRING" } = {}) {
  const proc = spawn("xclip", ["-quiet", "-selection", selection, "-t", target, "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  proc.stdin.end(text);
  await waitFor(() => served(selection, target) === text, 5000, `xclip to own ${selection}`);
  return proc;
}

/** Leaves CLIPBOARD and PRIMARY without an owner: nothing is offered to paste. */
export async function emptySelections() {
  const out = execFileSync("/usr/bin/python3", [xwin, "disown", "CLIPBOARD", "PRIMARY"], { encoding: "utf8" });
  const owned = JSON.parse(out);
  if (!owned.CLIPBOARD || !owned.PRIMARY) throw new Error(`the selections still have owners: ${out}`);
}
