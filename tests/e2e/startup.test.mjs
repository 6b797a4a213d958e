// A normal start of the real program: its folders, its database and its one window.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { APP_BINARY, eventually, launch, programPid, windowsOf } from "./lib/harness.mjs";

test("a start shows one window titled Zemta and lays out the data folders", async () => {
  const app = await launch({ binary: APP_BINARY });
  try {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const windows = await eventually(
      () => {
        const list = windowsOf(pid);
        return list.length > 0 && list;
      },
      { what: "a visible window" },
    );
    assert.deepEqual(
      windows.map((w) => [w.name, w.width, w.height]),
      [["Zemta", 1440, 940]],
    );

    // The compiled-in 32 × 32 window icon.
    const icon = execFileSync("xprop", ["-id", windows[0].id, "_NET_WM_ICON"], { encoding: "utf8" });
    assert.match(icon, /Icon \(32 x 32\)/);

    const { dataDir, configDir } = app.home;
    assert.ok(statSync(join(dataDir, "pdf")).isDirectory());
    const db = join(dataDir, "workspace.sqlite3");
    assert.equal(execFileSync("sqlite3", [db, "PRAGMA user_version"], { encoding: "utf8" }).trim(), "1");
    assert.equal(statSync(configDir).mode & 0o777, 0o700);
    // The program's own data is owner-only, the web view's store in a folder of its own.
    for (const folder of [dataDir, join(dataDir, "pdf"), join(dataDir, "webview")]) {
      assert.equal(statSync(folder).mode & 0o777, 0o700, folder);
    }
    assert.equal(statSync(db).mode & 0o777, 0o600);

    // The page is the embedded front end, when one was built.
    const dist = process.env.ZEMTA_WEB_DIST;
    if (dist && existsSync(join(dist, "index.html"))) {
      const expected = readFileSync(join(dist, "index.html"), "utf8").match(/<title>([^<]*)<\/title>/)?.[1];
      await eventually(async () => (await app.session.title()) === expected, { what: "the page title" });
    }
  } finally {
    await app.stop();
  }
});
