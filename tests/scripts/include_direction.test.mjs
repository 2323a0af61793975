// Includes between the back end's folders run one way: src/lib uses the
// others, none of them uses src/lib, the Modbus folders know no window, and
// only the window layer includes the toolkit's headers.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

// import.meta.dirname is newer than the Node.js of Debian 12.
const top = fileURLToPath(new URL("../..", import.meta.url));
const toolkit = /^<(gtk|gdk|gdk-pixbuf|webkit2|libsecret|jsc|JavaScriptCore)\//;
// What src/lib may take of the window layer outside start-up.
const callInterface = new Set(["framework/call.hpp", "framework/json_read.hpp"]);

// The wrong-way includes of one file, as "path: include" lines.
function wrongWay(path, text) {
  const folder = path.split("/")[1];
  const found = [];
  for (const match of text.matchAll(/^\s*#\s*include\s+(["<][^">]+[">])/gm)) {
    const target = match[1];
    const quoted = target.startsWith('"') ? target.slice(1, -1) : null;
    const into = quoted?.split("/")[0];
    let wrong = false;
    if (toolkit.test(target)) wrong = folder !== "framework";
    else if (into === "lib") wrong = ["framework", "modbus", "modbus_server"].includes(folder);
    else if (into === "framework") {
      if (folder === "modbus" || folder === "modbus_server") wrong = true;
      if (folder === "lib") wrong = !callInterface.has(quoted) && path !== "src/lib/launch_app.cpp";
    } else if (into === "modbus" || into === "modbus_server") wrong = folder === "framework";
    if (wrong) found.push(`${path}: ${target}`);
  }
  return found;
}

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(hpp|cpp|h|c)$/.test(entry.name) ? [path] : [];
  });
}

test("the check tells each wrong-way include from an allowed one", () => {
  const cases = [
    // [file, include line, wrong]
    ["src/modbus/requests.hpp", '#include "lib/records.hpp"', true],
    ["src/modbus/scan_events.hpp", '#include "lib/command.hpp"', true],
    ["src/modbus_server/server.cpp", '#  include "lib/app_state.hpp"', true],
    ["src/framework/app.cpp", '#include "lib/call_context.hpp"', true],
    ["src/modbus/client.cpp", '#include "framework/call.hpp"', true],
    ["src/framework/app.cpp", '#include "modbus/pdu.hpp"', true],
    ["src/lib/master.cpp", '#include "framework/app.hpp"', true],
    ["src/lib/mqtt.cpp", "#include <gtk/gtk.h>", true],
    ["src/modbus/client.cpp", "#include <webkit2/webkit2.h>", true],
    ["src/lib/credentials.cpp", "#include <libsecret/secret.h>", true],
    ["src/main.cpp", "#include <gdk-pixbuf/gdk-pixbuf.h>", true],
    ["src/lib/launch_app.cpp", '#include "framework/app.hpp"', false],
    ["src/lib/command.hpp", '#include "framework/call.hpp"', false],
    ["src/lib/records.hpp", '#include "framework/json_read.hpp"', false],
    ["src/lib/master.cpp", '#include "modbus/requests.hpp"', false],
    ["src/lib/app_state.cpp", '#include "modbus_server/register_tables.hpp"', false],
    ["src/framework/app.cpp", "#include <webkit2/webkit2.h>", false],
    ["src/framework/credentials.cpp", "#include <libsecret/secret.h>", false],
    ["src/modbus/requests.cpp", '#include "modbus/client.hpp"', false],
    ["src/main.cpp", '#include "lib/launch_app.hpp"', false],
  ];
  for (const [file, line, wrong] of cases) {
    const found = wrongWay(file, `// head\n${line}\nint x;\n`);
    assert.equal(found.length > 0, wrong, `${file}: ${line}`);
  }
});

test("no file of the back end includes the wrong way", () => {
  const found = sources(join(top, "src")).flatMap((file) =>
    wrongWay(relative(top, file).split("\\").join("/"), readFileSync(file, "utf8")),
  );
  assert.deepEqual(found, []);
});
