// The Node.js check of set-up: the range syntax found in engines fields, and
// which packages of a lock file refuse a given Node.js.
import assert from "node:assert/strict";
import { test } from "node:test";
import { refusing, satisfies } from "../../scripts/node_engines.mjs";

test("ranges as npm reads them", () => {
  const cases = [
    // [version, range, satisfied]
    ["18.20.4", "^20.19.0 || >=22.12.0", false],
    ["20.18.9", "^20.19.0 || >=22.12.0", false],
    ["20.19.0", "^20.19.0 || >=22.12.0", true],
    ["21.0.0", "^20.19.0 || >=22.12.0", false],
    ["22.12.0", "^20.19.0 || >=22.12.0", true],
    ["18.20.4", "^18.0.0 || ^20.0.0 || >=22.0.0", true],
    ["19.9.0", "^18.0.0 || ^20.0.0 || >=22.0.0", false],
    ["16.20.2", ">=18", false],
    ["18.0.0", ">=18", true],
    ["14.0.0", ">= 14", true],
    ["13.99.99", ">= 14", false],
    ["12.22.7", ">=v12.22.7", true],
    ["12.22.6", ">=v12.22.7", false],
    ["13.8.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", true],
    ["13.6.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", false],
    ["15.0.0", "^10 || ^12 || ^13.7 || ^14 || >=15.0.1", false],
    ["11.0.0", "^8.16.0 || ^10.6.0 || >=11.0.0", true],
    ["9.0.0", "^8.16.0 || ^10.6.0 || >=11.0.0", false],
    ["0.2.5", "^0.2.3", true],
    ["0.3.0", "^0.2.3", false],
    ["0.0.4", "^0.0.3", false],
    ["18.5.0", "~18.4", false],
    ["18.4.9", "~18.4", true],
    ["18.9.0", "18.x", true],
    ["19.0.0", "18", false],
    ["18.0.0", ">16 <18", false],
    ["17.1.0", ">16 <18", true],
    ["16.5.0", ">16", false],
    ["18.4.0", "<=18.3", false],
    ["18.3.7", "<=18.3", true],
    ["2.5.0", "1.2 - 2", true],
    ["3.0.0", "1.2 - 2", false],
    ["1.1.0", "1.2 - 2", false],
    ["18.20.4", "*", true],
    ["18.20.4", "", true],
  ];
  for (const [version, range, want] of cases) {
    assert.equal(satisfies(version, range), want, `${version} in "${range}"`);
  }
});

test("a text that is no version is an error, not a pass", () => {
  assert.throws(() => satisfies("18.20.4", ">=eighteen"), /not a version/);
  assert.throws(() => satisfies("v18", ">=18"), /not a full version/);
});

test("the packages of a lock file that refuse this Node.js, other systems' packages left out", () => {
  const lock = {
    lockfileVersion: 3,
    packages: {
      "": { name: "page", engines: { node: ">=99" } },
      "node_modules/vite": { version: "7.3.8", engines: { node: "^20.19.0 || >=22.12.0" } },
      "node_modules/vitest": { version: "3.2.7", engines: { node: "^18.0.0 || ^20.0.0 || >=22.0.0" } },
      "node_modules/vitest/node_modules/tinypool": { version: "9.0.0", engines: { node: ">=20" } },
      "node_modules/fsevents": { version: "2.3.3", os: ["darwin"], engines: { node: ">=99" } },
      "node_modules/react": { version: "18.3.1" },
    },
  };
  assert.deepEqual(refusing(lock, "v18.20.4", "linux"), [
    "vite 7.3.8 (node ^20.19.0 || >=22.12.0)",
    "tinypool 9.0.0 (node >=20)",
  ]);
  assert.deepEqual(refusing(lock, "v22.12.0", "linux"), []);
  assert.deepEqual(refusing(lock, "v22.12.0", "darwin"), ["fsevents 2.3.3 (node >=99)"]);
});
