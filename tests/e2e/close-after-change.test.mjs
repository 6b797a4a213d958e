// Closing the main window right after typing keeps what was typed: the close waits for the
// page's last queued save. Closing it during a narrated talk ends the talk and keeps its record.
// A short run of the measurements in scripts/measure-close.sh.

import assert from "node:assert/strict";
import { test } from "node:test";

import { closeRound, holdDatabase, prepareWorkspace, talkCloseRound } from "./lib/closing.mjs";
import { APP_BINARY, eventually, launch, makeHome } from "./lib/harness.mjs";
import { startVoiceService } from "./voice-service.mjs";

test("a change typed just before the main window closes is stored", async () => {
  const home = makeHome();
  try {
    const size = await prepareWorkspace(home);
    assert.ok(size > 1_000_000, `workspace of ${size} bytes`);
    // At once (the save of the last keys still waits behind the one under way) and a little
    // later. Each start shows what the close before it kept.
    const lost = [];
    let previous = "";
    for (const [round, delayMs] of [0, 0, 40, 150, 0].entries()) {
      const marker = ` [closed-${round}]`;
      const { shown, stored } = await closeRound(home, marker, delayMs);
      if (!shown.endsWith(previous)) lost.push(`${previous} not shown at the next start`);
      if (!stored) lost.push(`${marker} at ${delayMs} ms`);
      previous = marker;
    }
    assert.deepEqual(lost, []);
  } finally {
    home.dispose();
  }
});

// The window stops drawing once it is hidden, so a save that waits for the next frame to send the
// rest of its body must go on without one.
test("a change whose save has only begun when the main window closes is stored", async () => {
  const home = makeHome();
  try {
    await prepareWorkspace(home);
    const lost = [];
    for (const [round, delayMs] of [100, 400].entries()) {
      const marker = ` [begun-${round}]`;
      const { stored } = await closeRound(home, marker, delayMs, { busyMs: 1000 });
      if (!stored) lost.push(`${marker} closed ${delayMs} ms into the save`);
    }
    assert.deepEqual(lost, []);
  } finally {
    home.dispose();
  }
});

// A talk is stored only when it ends: the close ends it as the end button does, at once and on
// a later page, and the next start finds each record at the front of the history.
test("a talk under way when the main window closes is ended and stored", async () => {
  const home = makeHome();
  // Every page's speech ends in 3 s of silence: the talk is still on when the window closes.
  const service = await startVoiceService({ padSeconds: 3 });
  try {
    const records = [];
    // As soon as the console shows, and a moment after the turn to the second page.
    for (const [onPage, delayMs] of [[0, 0], [1, 300]]) {
      const { stored } = await talkCloseRound(home, service.url, delayMs, { onPage });
      assert.ok(stored, `no record of the talk closed on page ${onPage + 1}`);
      const pages = stored.events.filter((e) => e.kind === "page").map((e) => e.page);
      assert.deepEqual(pages, onPage === 0 ? [0] : [0, 1], JSON.stringify(stored.events));
      assert.deepEqual(stored.events.at(-1), { ...stored.events.at(-1), kind: "end", title: "演讲结束", page: pages.at(-1) });
      records.unshift(stored.id);
    }
    const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
    try {
      const sessions = await eventually(() => app.session.evaluate(`return (await window.__shellIpc.invoke("load_workspace"))?.sessions`), {
        what: "the stored workspace",
      });
      assert.deepEqual(sessions.slice(0, 2).map((s) => s.id), records);
    } finally {
      await app.stop();
    }
  } finally {
    await service.close();
    home.dispose();
  }
});


// On a workspace near its 24 MiB limit whose database another writer holds, a page turn's save
// made just before the close takes about the close's whole bound, and the talk's record waits
// behind it: the close waits for both, however long they take.
test("a talk closed on a big workspace whose saves take long is ended and stored", async () => {
  const home = makeHome();
  const service = await startVoiceService({ padSeconds: 3 });
  let lock;
  try {
    const size = await prepareWorkspace(home, 24_000_000);
    assert.ok(size > 23_000_000, `workspace of ${size} bytes`);
    const { stored } = await talkCloseRound(home, service.url, 300, {
      turnFirst: true,
      beforeTurn: async (held) => (lock = await holdDatabase(held, [4900, 4900])),
    });
    await lock?.released;
    assert.ok(stored, "no record of the talk closed on a big workspace");
    assert.deepEqual(stored.events.filter((e) => e.kind === "page").map((e) => e.page), [0, 1]);

    const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
    try {
      const front = await eventually(() => app.session.evaluate(`return (await window.__shellIpc.invoke("load_workspace"))?.sessions[0].id`), {
        what: "the stored workspace",
        timeoutMs: 60000,
      });
      assert.equal(front, stored.id);
    } finally {
      await app.stop();
    }
  } finally {
    await lock?.released;
    await service.close();
    home.dispose();
  }
});
