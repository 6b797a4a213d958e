// Closes the main window N times (default 50) at random delays of 0 to 200 ms after typing into
// a workspace of about 1 MB and prints how many typed changes the next start did not find. With
// ZEMTA_CLOSE_TALK=1, closes it N times (default 20) at random moments of a narrated talk and
// prints how many talks the next start did not find in the history; ZEMTA_CLOSE_BYTES=N first
// grows its workspace to about N bytes (a talk history), e.g. near the 24 MiB a workspace may hold;
// ZEMTA_CLOSE_HOLD_MS=N has each close come right after a page turn while another writer holds
// the database for N ms twice over, so that the turn's save and the record's behind it take long.
// Run through scripts/measure-close.sh.

import { closeRound, holdDatabase, prepareWorkspace, talkCloseRound } from "./lib/closing.mjs";
import { makeHome } from "./lib/harness.mjs";
import { startVoiceService } from "./voice-service.mjs";

const talk = process.env.ZEMTA_CLOSE_TALK === "1";
const rounds = Number(process.env.ZEMTA_CLOSE_ROUNDS ?? (talk ? 20 : 50));
// With a number of ms, each change comes as one input event after which the page is busy that
// long (the close then comes while its save has only begun), instead of as typed keys.
const busyMs = Number(process.env.ZEMTA_CLOSE_BUSY_MS ?? 0);
// Each page's speech ends in 3 s of silence, so a page takes about 5 s: the closes, up to 9 s
// into the talk, fall on its first two pages and around the turn between them.
const talkSpanMs = 9000;

async function measureChanges(home) {
  const size = await prepareWorkspace(home);
  console.log(`workspace: ${size} bytes; ${rounds} closes at random delays of 0-200 ms`);
  let lost = 0;
  for (let round = 0; round < rounds; round++) {
    const delayMs = Math.floor(Math.random() * 201);
    const { stored: kept } = await closeRound(home, ` [close-${round}]`, delayMs, { busyMs });
    if (!kept) lost++;
    console.log(`close ${round + 1}/${rounds} after ${delayMs} ms: ${kept ? "stored" : "LOST"}`);
  }
  return lost;
}

async function measureTalks(home) {
  const bytes = Number(process.env.ZEMTA_CLOSE_BYTES ?? 0);
  const holdMs = Number(process.env.ZEMTA_CLOSE_HOLD_MS ?? 0);
  if (bytes > 0) console.log(`workspace: ${await prepareWorkspace(home, bytes)} bytes`);
  const service = await startVoiceService({ padSeconds: 3 });
  try {
    console.log(`${rounds} closes at random moments 0-${talkSpanMs} ms into a narrated talk`);
    let lost = 0;
    for (let round = 0; round < rounds; round++) {
      const delayMs = Math.floor(Math.random() * (talkSpanMs + 1));
      let lock;
      const turn = holdMs > 0 && {
        turnFirst: true,
        beforeTurn: async (held) => (lock = await holdDatabase(held, [holdMs, holdMs])),
      };
      const { stored } = await talkCloseRound(home, service.url, delayMs, turn || {});
      await lock?.released;
      if (!stored) lost++;
      const pages = stored ? ` (pages ${stored.events.filter((e) => e.kind === "page").map((e) => e.page + 1).join(",")})` : "";
      console.log(`close ${round + 1}/${rounds} after ${delayMs} ms: ${stored ? "stored" + pages : "LOST"}`);
    }
    return lost;
  } finally {
    await service.close();
  }
}

const home = makeHome();
try {
  const lost = await (talk ? measureTalks(home) : measureChanges(home));
  console.log(`lost/total: ${lost}/${rounds}`);
  process.exitCode = lost === 0 ? 0 : 1;
} finally {
  home.dispose();
}
