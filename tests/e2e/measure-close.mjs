// Closes the main window N times (default 50) at random delays of 0 to 200 ms after typing into
// a workspace of about 1 MB and prints how many typed changes the next start did not find.
// Run through scripts/measure-close.sh.

import { closeRound, prepareWorkspace } from "./lib/closing.mjs";
import { makeHome } from "./lib/harness.mjs";

const rounds = Number(process.env.ZEMTA_CLOSE_ROUNDS ?? 50);
// With a number of ms, each change comes as one input event after which the page is busy that
// long (the close then comes while its save has only begun), instead of as typed keys.
const busyMs = Number(process.env.ZEMTA_CLOSE_BUSY_MS ?? 0);
const home = makeHome();
try {
  const size = await prepareWorkspace(home);
  console.log(`workspace: ${size} bytes; ${rounds} closes at random delays of 0-200 ms`);
  let lost = 0;
  for (let round = 0; round < rounds; round++) {
    const delayMs = Math.floor(Math.random() * 201);
    const { stored: kept } = await closeRound(home, ` [close-${round}]`, delayMs, { busyMs });
    if (!kept) lost++;
    console.log(`close ${round + 1}/${rounds} after ${delayMs} ms: ${kept ? "stored" : "LOST"}`);
  }
  console.log(`lost/total: ${lost}/${rounds}`);
  process.exitCode = lost === 0 ? 0 : 1;
} finally {
  home.dispose();
}
