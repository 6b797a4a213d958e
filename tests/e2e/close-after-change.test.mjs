// Closing the main window right after typing keeps what was typed: the close waits for the
// page's last queued save. A short run of the measurement in scripts/measure-close.sh.

import assert from "node:assert/strict";
import { test } from "node:test";

import { closeRound, prepareWorkspace } from "./lib/closing.mjs";
import { makeHome } from "./lib/harness.mjs";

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
