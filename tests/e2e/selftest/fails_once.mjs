// Fails on its first run and passes on its rerun, for tests/e2e/selftest/run.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

test("passes the second time", () => {
  const flag = path.join(process.env.ZELVORN_SELFTEST_DIR, "ran-once");
  if (fs.existsSync(flag)) return;
  fs.writeFileSync(flag, "");
  assert.fail("the first run fails");
});
