// An MQTT password that the credential store cannot keep: with no secret
// service on the session bus, and with a locked keyring whose unlock prompt
// the user dismisses. The panel must say that the password was not kept
// (else it silently fails after the next start), and the password must
// still go to no file. The password goes to the store once its field is
// left, or at the latest when the window closes: the store's first prompt
// (a keyring still to be made) must not break into the typing.
// e2e time limit: 300 s
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";

import { fieldHelpers, filesHolding, sleep, startApp, waitFor } from "./lib/app.mjs";

const noStore = "The credential store is not available (no secret service is running?): ";
const home = process.env.HOME;

const helpers = `window.__t = { ${fieldHelpers}
  markPassword() {
    document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
    this.field(".mqtt-panel", "Password (optional)").querySelector("input").setAttribute("data-e2e", "password");
    return true;
  },
  errorLine() { return document.querySelector(".mqtt-panel__error")?.textContent ?? null; },
}; return true;`;

let app;
let bus;
after(async () => {
  await app?.stop();
  bus?.kill("SIGTERM");
});

async function openPanel() {
  await app.eval(helpers);
  await app.eval(`document.querySelector(".mqtt-panel__title").click(); return 1;`);
  await waitFor(() => app.eval(`try { return window.__t.markPassword(); } catch { return false; }`), 5000, "the password field");
}

async function openPanelAndType(password) {
  await openPanel();
  // Real key events, as a user types.
  await app.typeInto('[data-e2e="password"]', password);
}

/** Tab, as a user leaves the field. */
const leavePassword = () => app.typeInto('[data-e2e="password"]', "\uE004");
const passwordValue = () => app.eval(`return document.querySelector('[data-e2e="password"]').value;`);

// The keyring's own prompt window, by its title, or by its program's class
// (the prompt for a new keyring has no title).
const keyringPrompt = (...search) => {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", ...search], { encoding: "utf8" }).trim().split("\n")[0];
  } catch {
    return "";
  }
};
const anyPrompt = () => keyringPrompt("--class", "gcr-prompter");

/** The project file the program writes, and every file under HOME, must not hold the password. */
async function assertInNoFile(password) {
  const projectFile = path.join(home, `no-store-${Date.now()}.json`);
  await app.presetDialog("save", projectFile);
  await app.eval(`[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Save As…").click(); return 1;`);
  await waitFor(() => fs.existsSync(projectFile), 10000, "the project file");
  assert.ok(!fs.readFileSync(projectFile, "utf8").includes(password), "password in the project file");
  assert.equal(await app.eval(`return JSON.parse(localStorage.getItem("modbus-mqtt-config")).password ?? null;`), null);
  assert.deepEqual(filesHolding(home, password), [], "files under HOME holding the password");
}

describe("an MQTT password the credential store cannot keep", () => {
  test("no secret service on the session bus: the panel says so; the password works in memory only", async () => {
    // A session bus of its own that offers no services at all.
    const conf = path.join(process.env.TMPDIR ?? "/tmp", "bare-bus.conf");
    fs.writeFileSync(conf, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=${process.env.TMPDIR ?? "/tmp"}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
    bus = spawn("dbus-daemon", [`--config-file=${conf}`, "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    const address = await new Promise((resolve, reject) => {
      let out = "";
      bus.stdout.on("data", (d) => {
        out += d;
        if (out.includes("\n")) resolve(out.trim());
      });
      bus.once("exit", () => reject(new Error("dbus-daemon ended")));
    });

    app = await startApp({ env: { DBUS_SESSION_BUS_ADDRESS: address } });
    await app.eval(helpers);
    // Reading a store that is not there is no news while nobody typed a password.
    await sleep(1500);
    assert.equal(await app.eval(`return window.__t.errorLine();`), null);

    const password = "Nq4-store-less-7";
    await openPanelAndType(password);
    // Nothing is tried while the user is still in the field.
    await sleep(1000);
    assert.equal(await app.eval(`return window.__t.errorLine();`), null);
    await leavePassword();
    const shown = await waitFor(() => app.eval(`return window.__t.errorLine();`), 10000, "the panel's error line");
    assert.ok(shown.startsWith(noStore), shown);
    assert.doesNotMatch(shown, /unknown error/);
    assert.equal(await app.eval(`return window.__t.field(".mqtt-panel", "Password (optional)").querySelector("input").value;`), password);
    await assertInNoFile(password);
    await app.stop();
    app = undefined;
  });

  test("a password still in its field when the window closes is in the store at the next start", async () => {
    // The runner's keyring, unlocked.
    await app?.stop();
    app = await startApp();
    const password = "Cl5-held-close-2";
    await openPanelAndType(password);
    // The page tells the back end that a close must come to it first.
    const held = async () => (await app.invoke("get_project_state")).value?.dirty === true;
    await waitFor(held, 10000, "the close held for the password");
    app.sendCloseRequest();
    assert.equal(await app.waitForExit(20000), 0);
    assert.equal(execFileSync("secret-tool", ["lookup", "service", "zelvorn", "key", "mqtt-password"], { encoding: "utf8" }), password);
    // Its driver still runs.
    await app.stop();
    app = undefined;
  });

  test("a locked keyring whose unlock prompt is dismissed: nothing while it asks, then the panel says so", async () => {
    // The file's keyring daemon started again: the login keyring is now locked on disk.
    execFileSync("gnome-keyring-daemon", ["--replace", "--components=secrets", "--daemonize"], { stdio: "ignore" });
    // A check that failed above leaves its program running, which would keep node from exiting.
    await app?.stop();
    app = await startApp();
    const password = "Lk8-dismissed-3";
    await openPanelAndType(password);
    await leavePassword();

    // The lookup at start and the save may each ask to unlock; every prompt is dismissed.
    const promptShown = () => keyringPrompt("--name", "^Unlock .*[Kk]eyring");
    let prompts = 0;
    let shown = null;
    const deadline = Date.now() + 40000;
    while (shown === null && Date.now() < deadline) {
      const prompt = promptShown();
      if (prompt) {
        // While the store waits on the user, the panel says nothing.
        await sleep(1000);
        assert.equal(await app.eval(`return window.__t.errorLine();`), null);
        execFileSync("xdotool", ["windowfocus", "--sync", prompt]);
        execFileSync("xdotool", ["key", "Escape"]);
        prompts++;
        await waitFor(() => promptShown() !== prompt, 5000, "the prompt to go");
      }
      shown = await app.eval(`return window.__t.errorLine();`);
      await sleep(200);
    }
    assert.ok(prompts >= 1, "the keyring asked to be unlocked");
    assert.ok(shown !== null, "the panel's error line");
    assert.ok(shown.startsWith(noStore), shown);
    assert.doesNotMatch(shown, /unknown error/);
    await assertInNoFile(password);
  });

  test("no keyring yet: the prompt for a new one waits until the field is left, and takes no typed key", async () => {
    await app?.stop();
    app = undefined;
    // A keyring daemon that has no keyring at all: the first save asks for a new one.
    fs.rmSync(path.join(home, ".local/share/keyrings"), { recursive: true, force: true });
    execFileSync("gnome-keyring-daemon", ["--replace", "--components=secrets", "--daemonize"], { stdio: "ignore" });
    app = await startApp();
    await openPanel();
    await app.click('[data-e2e="password"]');
    // Real X keys to the focused window, as they would go to a prompt that took the focus.
    app.xtype("secret12");
    await sleep(1500);
    assert.equal(await passwordValue(), "secret12");
    assert.equal(anyPrompt(), "", "a keyring prompt while typing");

    app.xkey("Tab");
    const prompt = await waitFor(() => anyPrompt(), 30000, "the new keyring's prompt");
    await sleep(1000);
    execFileSync("xdotool", ["windowfocus", "--sync", prompt]);
    execFileSync("xdotool", ["key", "Escape"]);
    const shown = await waitFor(() => app.eval(`return window.__t.errorLine();`), 20000, "the panel's error line");
    assert.ok(shown.startsWith(noStore), shown);
    assert.equal(await passwordValue(), "secret12");
  });
});
