// Drives the real program (test build) in its real web view through
// WebKitWebDriver, over plain W3C WebDriver on loopback. See ../README.md.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifactsDir = path.resolve(here, "..", "artifacts");
export const WINDOW_TITLE = "Zelvorn  -  https://zelvorn.dravenko.com";
const xwin = path.join(here, "xwin.py");


export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Waits for a real GTK dialog whose title matches `title` (a regular
 * expression), then gives it a second to settle and the keyboard focus.
 * Returns its X window id for xdotool.
 */
export async function waitForDialog(title, ms = 30000) {
  const id = await waitFor(() => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return "";
    }
  }, ms, `dialog ${title}`);
  await sleep(1000);
  execFileSync("xdotool", ["mousemove", "--window", id, "20", "20"]);
  execFileSync("xdotool", ["windowfocus", "--sync", id]);
  return id;
}

/** Whether something accepts connections on 127.0.0.1 at `port`. */
export function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port }, () => {
      s.destroy();
      resolve(true);
    });
    s.on("error", () => resolve(false));
  });
}

/**
 * Members for a page-side helper object (spliced into its literal): a form
 * field found by its panel and label, as a person finds it, and a value put
 * in through the input's native setter and an input event, the road typing takes.
 */
export const fieldHelpers = `
    field(panel, label) {
      const l = [...document.querySelectorAll(panel + " label")].find((e) => e.textContent === label);
      if (!l) throw new Error("no field " + label);
      return l.parentElement;
    },
    set(panel, label, text) {
      const input = this.field(panel, label).querySelector("input");
      input.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, String(text));
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.blur();
      return input.value;
    },
    pickIn(trigger, option) {
      trigger.click();
      const o = [...document.querySelectorAll(".dropdown-menu__option")].find((e) => e.textContent === option);
      if (!o) throw new Error("no option " + option);
      o.click();
    },
`;

/**
 * Page-side helpers of the register monitor, for the same window.__t object:
 * the active table's drawn rows as [address, shown value] and its TX, RX and
 * ERR counters.
 */
export const monitorHelpers = `
    rows() {
      // Rows of a long table that are not drawn are stood in for by spacer rows.
      return [...document.querySelectorAll(".app__main .reg-table tbody tr")].filter((tr) => tr.querySelector(".col-addr")).map((tr) => [
        Number(tr.querySelector(".col-addr").textContent),
        tr.querySelector(".col-value").textContent,
      ]);
    },
    stats() {
      const [tx, rx, err] = [...document.querySelectorAll(".mb-config__stats .stat__value")].map((e) => Number(e.textContent));
      return { tx, rx, err };
    },
`;

/** Reloads the page over empty local storage and waits for the new document. */
export async function freshPage(app) {
  // The marker tells the new document from the old one, which may still answer for a moment.
  await app.eval(`window.__old = 1; setTimeout(() => { localStorage.clear(); location.reload(); }, 0); return true;`);
  await waitFor(
    () => app.eval(`return window.__old === undefined && document.readyState === "complete" && !!document.querySelector(".btn-connect")`),
    15000,
    "the page to load again",
  );
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** The files below `dir` that hold `needle`, as UTF-8 or as UTF-16 (web storage). */
export function filesHolding(dir, needle) {
  const forms = [Buffer.from(needle, "utf8"), Buffer.from(needle, "utf16le")];
  const hits = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) {
        const bytes = fs.readFileSync(p);
        if (forms.some((f) => bytes.includes(f))) hits.push(p);
      }
    }
  };
  walk(dir);
  return hits;
}

/** Polls `fn` until it returns something truthy; throws after `ms`. */
export async function waitFor(fn, ms = 10000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
    await sleep(50);
  }
}

async function http(base, method, url, body, timeoutMs = 30000) {
  const res = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok || json?.value?.error) {
    const v = json.value ?? {};
    throw new Error(`${method} ${url}: ${v.error ?? res.status} ${v.message ?? ""}`.trim());
  }
  return json.value;
}

/** Runs the X helper (python3-xlib) against the program's window. */
function x(cmd, pid, ...rest) {
  const out = execFileSync("/usr/bin/python3", [xwin, cmd, WINDOW_TITLE, String(pid), ...rest], { encoding: "utf8" });
  return JSON.parse(out);
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf"; // the W3C web element key

/**
 * Starts WebKitWebDriver and the program in a new session.
 * options.binary defaults to $ZELVORN_BINARY (set by tests/e2e/run);
 * options.softFileLimit starts the program with that soft open-file limit;
 * options.env adds to (or, with undefined, removes from) the program's environment.
 */
export async function startApp(options = {}) {
  const binary = path.resolve(options.binary ?? process.env.ZELVORN_BINARY ?? "");
  if (!binary || !fs.existsSync(binary)) throw new Error(`no program to test: ${binary} (set ZELVORN_BINARY)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zelvorn-e2e-"));
  const statusFile = path.join(dir, "status");
  const pidFile = path.join(dir, "pid");
  const startFile = path.join(dir, "started");
  // The driver starts this wrapper as the browser; it records the real
  // program's pid and exit status, which the driver does not report.
  const wrapper = path.join(dir, "zelvorn-wrapper");
  fs.writeFileSync(
    wrapper,
    `#!/bin/sh\ndate +%s%N > "${startFile}"\n${options.softFileLimit ? `ulimit -S -n ${Number(options.softFileLimit)}\n` : ""}"${binary}" "$@" &\nchild=$!\necho $child > "${pidFile}"\nwait $child\ncode=$?\necho $code > "${statusFile}.tmp" && mv "${statusFile}.tmp" "${statusFile}"\nexit $code\n`,
    { mode: 0o755 },
  );

  const port = await freePort();
  const driverLog = fs.openSync(path.join(dir, "driver.log"), "a");
  const env = { ...process.env, ...options.env };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", driverLog, driverLog],
    env,
  });
  const base = `http://127.0.0.1:${port}`;
  const started = Date.now();
  await waitFor(() => http(base, "GET", "/status", undefined, 2000).then((v) => v.ready !== false), 10000, "WebKitWebDriver");

  const capabilities = {
    capabilities: {
      alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: ["--automation", ...(options.args ?? [])] } },
    },
  };
  let sessionId;
  for (let attempt = 1; ; attempt++) {
    try {
      sessionId = (await http(base, "POST", "/session", capabilities, 20000)).sessionId;
      break;
    } catch (e) {
      if (attempt >= 2) {
        driver.kill("SIGTERM");
        throw new Error(`POST /session failed twice: ${e.message}`);
      }
    }
  }
  const s = `/session/${sessionId}`;
  let live = true;

  const session = {
    dir,
    sessionId,
    startedAt: started,
    /** When the driver started the program, in ms since the epoch. */
    get processStartMs() {
      return Number(BigInt(fs.readFileSync(startFile, "utf8").trim()) / 1000n) / 1000;
    },
    get pid() {
      return Number(fs.readFileSync(pidFile, "utf8").trim());
    },

    /** Any other WebDriver command of this session, e.g. ("DELETE", "/window"). */
    async webdriver(method, url, body) {
      return http(base, method, s + url, body);
    },

    async eval(js, ...args) {
      return http(base, "POST", `${s}/execute/sync`, { script: js, args });
    },

    /** Calls a command through the page's bridge: {ok, value} or {ok:false, error}. */
    async invoke(cmd, args = {}) {
      const script = `const [cmd, args, done] = arguments;
        window.__ZELVORN__.invoke(cmd, args).then(
          (value) => done({ ok: true, value: value === undefined ? null : value }),
          (e) => done({ ok: false, text: typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e) }));`;
      // An answer object with an "error" member would read as a script error to the driver.
      const r = await http(base, "POST", `${s}/execute/async`, { script, args: [cmd, args] });
      return r.ok ? { ok: true, value: r.value } : { ok: false, error: r.text };
    },

    async find(css) {
      const v = await http(base, "POST", `${s}/element`, { using: "css selector", value: css });
      return v[ELEMENT];
    },
    async click(css) {
      const id = await session.find(css);
      await http(base, "POST", `${s}/element/${id}/click`, {});
    },
    /** Real mouse presses in the middle of an element found by `find`: a button each, in turn. */
    async press(id, buttons) {
      const at = { type: "pointerMove", origin: { [ELEMENT]: id }, x: 0, y: 0 };
      const presses = buttons.flatMap((button) => [{ type: "pointerDown", button }, { type: "pointerUp", button }]);
      await http(base, "POST", `${s}/actions`, {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [at, ...presses] }],
      });
      await http(base, "DELETE", `${s}/actions`);
    },
    async typeInto(css, text) {
      const id = await session.find(css);
      await http(base, "POST", `${s}/element/${id}/value`, { text: String(text) });
    },
    async text(css) {
      const id = await session.find(css);
      return http(base, "GET", `${s}/element/${id}/text`);
    },

    waitFor,

    /** Saves a PNG of the page under tests/e2e/artifacts/. */
    async screenshot(name) {
      // The driver waits for the view's next paint, and a view that paints
      // only what changed paints nothing while the page stands still: keep
      // an invisible change going until the picture is taken.
      await session.eval(`const b = document.body; let n = 0;
        window.__zelvornNudge = setInterval(() => { b.style.opacity = n++ % 2 ? "0.999" : ""; }, 50); return 1;`);
      let b64;
      try {
        b64 = await http(base, "GET", `${s}/screenshot`);
      } finally {
        await session.eval(`clearInterval(window.__zelvornNudge); document.body.style.opacity = ""; return 1;`).catch(() => {});
      }
      fs.mkdirSync(artifactsDir, { recursive: true });
      const file = path.join(artifactsDir, `${name}.png`);
      fs.writeFileSync(file, Buffer.from(b64, "base64"));
      return file;
    },

    /** Test build only: the next native dialog of `kind` answers `answer` without showing. */
    async presetDialog(kind, answer) {
      const r = await session.invoke("plugin:automation|preset_dialog", { kind, answer });
      if (!r.ok) throw new Error(`preset_dialog: ${r.error}`);
    },

    /** The window as the X server sees it: {id, width, height, minWidth, minHeight, icons}. */
    window() {
      return x("info", session.pid);
    },

    /** A real close request: WM_DELETE_WINDOW sent to the program's window. */
    sendCloseRequest() {
      return x("close", session.pid);
    },

    /** The mean brightness (0 to 255) of the window's pixels in a rectangle, as the X server shows them. */
    pixels(rect) {
      const box = [rect.x, rect.y, rect.width, rect.height].map((v) => String(Math.round(v)));
      return x("region", session.pid, ...box).mean;
    },

    /** Whether the program's window is stacked above the X window `other`. */
    isAbove(other) {
      return x("above", session.pid, String(other)).above;
    },

    /** Whether the program's window is still mapped. */
    windowExists() {
      return x("exists", session.pid).exists;
    },

    /** Types into whatever has the X focus (a native dialog), with xdotool. */
    xdotool(...args) {
      execFileSync("xdotool", args.map(String));
    },

    /**
     * Real X clicks of a mouse button at page coordinates (the view fills the
     * window): `count` 2 is a double-click, `delay` ms apart.
     */
    xclick(x, y, { count = 1, button = 1, delay = 60 } = {}) {
      const id = String(session.window().id);
      execFileSync("xdotool", ["mousemove", "--window", id, String(Math.round(x)), String(Math.round(y))]);
      execFileSync("xdotool", ["click", "--repeat", String(count), "--delay", String(delay), String(button)]);
    },

    /** Real X key presses (xdotool key names such as Tab or shift+Tab) to the program's window. */
    xkey(...keys) {
      const id = String(session.window().id);
      execFileSync("xdotool", ["windowfocus", "--sync", id]);
      execFileSync("xdotool", ["key", "--delay", "40", ...keys.map(String)]);
    },

    /** Real X typing of `text` into the focused field of the program's window. */
    xtype(text) {
      const id = String(session.window().id);
      execFileSync("xdotool", ["windowfocus", "--sync", id]);
      // From standard input, so that a text like -40 is not read as an option.
      execFileSync("xdotool", ["type", "--delay", "40", "--file", "-"], { input: String(text) });
    },

    /** Resizes the window for real and waits until the page has the new size. */
    async resize(width, height) {
      execFileSync("xdotool", ["windowsize", String(session.window().id), String(width), String(height)]);
      await waitFor(
        async () => (await session.eval("return [window.innerWidth, window.innerHeight]")).join("x") === `${width}x${height}`,
        10000,
        `the window to become ${width} x ${height}`,
      );
    },

    exitStatus() {
      return fs.existsSync(statusFile) ? Number(fs.readFileSync(statusFile, "utf8").trim()) : null;
    },

    /** The program's exit code, read from the process itself. */
    async waitForExit(ms = 10000) {
      const code = await waitFor(() => {
        const c = session.exitStatus();
        return c === null ? null : { code: c };
      }, ms, "the program to exit");
      live = false;
      return code.code;
    },

    async stop() {
      if (live && session.exitStatus() === null) {
        await http(base, "DELETE", s, undefined, 10000).catch(() => {});
      }
      live = false;
      driver.kill("SIGTERM");
      await new Promise((r) => (driver.exitCode !== null ? r() : driver.once("exit", r)));
      fs.closeSync(driverLog);
      try {
        const pid = session.pid;
        process.kill(pid, 0);
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
      // The wrapper may still be writing the exit status of the killed program.
      try {
        fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch {
        // A left-over temporary folder harms nothing; failing the test for it would.
      }
    },
  };

  try {
    await waitFor(
      () => session.eval("return !!window.__ZELVORN__ && document.readyState === 'complete'"),
      15000,
      "the stored page",
    );
  } catch (e) {
    await session.stop();
    throw e;
  }
  return session;
}
