// Start-up that cannot open the storage ends with the storage's message and shows no window.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { APP_BINARY, makeHome, runDirect } from "./lib/harness.mjs";

const cases = [
  {
    name: "a data folder that cannot be created",
    prepare(home) {
      // A file as the data home: no folder can be made under it, even as root.
      home.env.XDG_DATA_HOME = join(home.root, "data-home-file");
      writeFileSync(home.env.XDG_DATA_HOME, "not a folder");
    },
    message: "本地数据读写失败：",
  },
  {
    name: "a database written by a newer version",
    prepare(home) {
      mkdirSync(home.dataDir, { recursive: true });
      execFileSync("sqlite3", [join(home.dataDir, "workspace.sqlite3"), "PRAGMA user_version = 2"]);
    },
    message: "此工作空间由较新版本创建，请更新应用后打开",
  },
  {
    name: "a file in the database's place that is no database",
    prepare(home) {
      mkdirSync(home.dataDir, { recursive: true });
      writeFileSync(join(home.dataDir, "workspace.sqlite3"), "x".repeat(4096));
    },
    message: "数据库操作失败：",
  },
];

for (const c of cases) {
  test(`start-up fails on ${c.name}`, async () => {
    const home = makeHome();
    try {
      c.prepare(home);
      const { code, stderr } = await runDirect(APP_BINARY, home);
      assert.notEqual(code, 0);
      assert.match(stderr, new RegExp(c.message));
      assert.doesNotMatch(stderr, /Zemta desktop runtime failed/);
    } finally {
      home.dispose();
    }
  });
}

test("without a display the program ends with its own fatal message", async () => {
  const home = makeHome();
  try {
    const { code, stderr } = await runDirect(APP_BINARY, home, {
      env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
    });
    assert.notEqual(code, 0);
    assert.match(stderr, /^Zemta desktop runtime failed: .+/m);
    // Nothing was set up: the storage was never opened.
    assert.equal(existsSync(home.dataDir), false);
  } finally {
    home.dispose();
  }
});
