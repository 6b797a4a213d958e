// A first start of the real program: the library shows the seeded projects, and the database
// holds the normalised seed.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";

import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";

test("a first start shows the seeded library and stores the normalised seed", async () => {
  const app = await launch({ binary: APP_BINARY });
  try {
    const titles = await eventually(
      async () => {
        const list = await app.session.evaluate(
          `return [...document.querySelectorAll(".project-card .project-cover strong")].map((e) => e.textContent)`,
        );
        return list.length > 0 && list;
      },
      { what: "the project cards" },
    );
    assert.deepEqual(titles, ["从零理解 AI Agent 架构", "研发平台 · 新版本发布"]);
    assert.equal(await app.session.evaluate(`return document.documentElement.dataset.runtime`), "desktop");

    const db = join(app.home.dataDir, "workspace.sqlite3");
    const stored = await eventually(
      () => {
        const body = execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8" });
        return body.trim() && JSON.parse(body);
      },
      { what: "the stored workspace" },
    );
    assert.deepEqual(
      stored.connections.map((c) => [c.id, c.protocol]),
      [
        ["llm", "chat-completions"],
        ["asr", "audio-transcriptions"],
        ["tts", "audio-speech"],
      ],
    );
    assert.deepEqual(stored.bindings, { asr: "asr", qa: "llm", script: "llm", tts: "tts" });
    assert.deepEqual(
      stored.projects.map((p) => [p.id, p.data.confirmed, "connections" in p.data]),
      [
        ["agent", true, false],
        ["release", true, false],
      ],
    );
    assert.equal(stored.sessions[0].id, "example-session");
    assert.equal(stored.materials.length, 2);
  } finally {
    await app.stop();
  }
});
