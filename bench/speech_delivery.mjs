// Speech delivery in the real program: how long an audio delta takes from the service's event
// to the page's channel handler, and how long the first audio of a job takes.
//
//   ZEMTA_FIXTURE_BINARY=build/tests/e2e/zemta-fixture \
//     bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" node bench/speech_delivery.mjs
//
// The loopback service notes the moment it writes each event; the page notes the moment its
// channel handler receives the message. Both read the system's wall clock at that moment, to a
// fraction of a millisecond (see speech-service.mjs: the page's own timers are floored to whole
// milliseconds and count from an origin of their own, so they cannot time this). The difference
// covers the loopback write, the transfer, the event-stream reader, the job's callback, the
// channel and the page's handler.

import { FIXTURE_BINARY, launch } from "../tests/e2e/lib/harness.mjs";
import { makeDeltas, runJobScript, startSpeechService } from "../tests/e2e/speech-service.mjs";

const DELTAS = 200;
const GAP_MS = 10;  // apart, so that each delta is measured alone rather than behind a queue
const JOBS = 5;  // of 200 deltas each
const FIRST_AUDIO_RUNS = 15;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const slope = (ys) => {
  const n = ys.length;
  const mx = (n - 1) / 2;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  ys.forEach((y, x) => {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  });
  return num / den;
};
const ms = (x) => x.toFixed(3);

async function job(app, deltas, gapMs, n) {
  const service = await startSpeechService({ deltas, gapMs, timed: true });
  try {
    const r = await app.session.evaluate(runJobScript(service.url, `bench-${n}`, { timed: true }));
    const audio = r.messages.filter((m) => m.kind === "audio").length;
    if (audio !== deltas.length || r.messages.at(-1)?.kind !== "done") {
      throw new Error(`job ${n}: ${audio} audio messages, last ${JSON.stringify(r.messages.at(-1)).slice(0, 200)}`);
    }
    const sent = service.streams[0].sentAt;
    return sent.map((t, i) => r.receivedAt[i] - t);
  } finally {
    await service.close();
  }
}

const app = await launch({ binary: FIXTURE_BINARY });
try {
  const resolution = await app.session.evaluate(`
    let smallest = Infinity, last = performance.now();
    for (let i = 0; i < 200000; i++) { const t = performance.now(); if (t > last) { smallest = Math.min(smallest, t - last); last = t; } }
    return smallest;`);
  await job(app, makeDeltas(20), 1, 0);  // warm-up: first connection, first page evaluation

  const jobs = [];
  for (let n = 1; n <= JOBS; n++) jobs.push(await job(app, makeDeltas(DELTAS), GAP_MS, n));
  const perDelta = jobs.flat();
  const firstQuarter = jobs.flatMap((j) => j.slice(0, DELTAS / 4));
  const lastQuarter = jobs.flatMap((j) => j.slice(-DELTAS / 4));
  // The median at each index over the jobs, for the trend with the index.
  const byIndex = jobs[0].map((_, i) => median(jobs.map((j) => j[i])));

  const firstAudio = [];
  for (let n = 0; n < FIRST_AUDIO_RUNS; n++) firstAudio.push((await job(app, makeDeltas(1), 0, 100 + n))[0]);

  console.log(`page timer resolution: ${ms(resolution)} ms (not used: both ends read the wall clock to a fraction of a millisecond)`);
  console.log(`per delta (${JOBS} jobs of ${DELTAS} deltas of 8 KiB, ${GAP_MS} ms apart), service event -> page handler:`);
  console.log(`  median ${ms(median(perDelta))} ms, p90 ${ms(quantile(perDelta, 0.9))} ms, max ${ms(Math.max(...perDelta))} ms`);
  console.log(`  per job medians: ${jobs.map((j) => ms(median(j))).join(", ")} ms`);
  console.log(`  median of deltas 1-50: ${ms(median(firstQuarter))} ms, of deltas 151-200: ${ms(median(lastQuarter))} ms`);
  console.log(`  trend: ${(slope(byIndex) * 1000).toFixed(3)} µs per delta index`);
  console.log(`first audio (${FIRST_AUDIO_RUNS} jobs), service's first event -> page handler:`);
  console.log(`  median ${ms(median(firstAudio))} ms, min ${ms(Math.min(...firstAudio))} ms, max ${ms(Math.max(...firstAudio))} ms`);
  // A message handled before its event was written would mean the two ends' clocks disagree.
  const early = [...perDelta, ...firstAudio].filter((x) => x < 0).length;
  console.log(`deliveries timed before their event: ${early} of ${perDelta.length + firstAudio.length}`);
} finally {
  await app.stop();
}
