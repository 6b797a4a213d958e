// Speech playback in the real program, against a loopback service of real synthesised audio:
//   1. first sound: firstPlaybackMs − firstChunkMs, the page's own metrics as the voice preview
//      shows them, for streamed WAV, streamed PCM16 and a whole 1 MB MP3;
//   2. gaps: on a 60-second streamed page every block after the first should start exactly at
//      the previous block's end; after a stall, the gap should be the time with nothing to play
//      plus at most 25 ms, the time counted until the next piece reaches the player (the page cannot
//      see the service stall; the piece's way from the service is its own figure);
//   3. the page's main-thread share during a streamed 48 kHz stereo page;
//   4. page turn at a page's end → the next page's speech request at the service.
//
//   cmake --build build --target zemta
//   ZEMTA_BINARY=build/src/zemta bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
//     node bench/speech_playback.mjs
//
// Probes, installed from the driver: AudioBufferSourceNode.start notes each scheduled block (its
// audio-clock start and length, and when it ended on the wall clock); a main-thread "spinner"
// takes every free moment in 2 ms slices, so the time it does not get is the time the page used.
// The service notes its wall-clock moments; both sides read the same clock.

import { setTimeout as sleep } from "node:timers/promises";

import { APP_BINARY, eventually, launch } from "../tests/e2e/lib/harness.mjs";
import { click, deck, setUp, startTalk, waitForText } from "../tests/e2e/lib/talk.mjs";
import { audioFile, speak, startVoiceService } from "../tests/e2e/voice-service.mjs";

const PLAYS = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 9);
// Which parts to run: first,gaps,stall (all by default).
const PARTS = (process.env.ZEMTA_BENCH_PARTS ?? "first,gaps,stall").split(",");
const STALLS = Number(process.env.ZEMTA_BENCH_STALLS ?? 5);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const line = (name, value, floor) => console.log(`  ${name.padEnd(54)} ${value.padStart(12)}   target ${floor}`);

const probes = `
  const bench = (window.__bench = { starts: [], spin: 0, spinning: false });
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const entry = {
      when,
      length: this.buffer.duration / this.playbackRate.value,
      page: document.querySelector(".script-card .status-chip")?.textContent ?? "",
      calledAt: performance.timeOrigin + performance.now(),
      clock: this.context.currentTime,
    };
    bench.starts.push(entry);
    bench.context = this.context;
    const ended = this.onended;
    if (ended) this.onended = function (event) { entry.endedAt = performance.timeOrigin + performance.now(); return ended.call(this, event); };
    return start.call(this, when, ...rest);
  };
  // Command calls leave the page as fetches of the shell's endpoint.
  bench.calls = [];
  const fetch = window.fetch;
  window.fetch = function (url, ...rest) {
    const name = /cmd\\/([a-z_]+)/.exec(String(url))?.[1];
    if (name) bench.calls.push([name, performance.timeOrigin + performance.now()]);
    return fetch.call(this, url, ...rest);
  };
  if (window.__quiet) {
    const style = document.createElement("style");
    style.textContent = ".pulse, .pulse::after { animation: none !important; }";
    document.head.append(style);
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    if (!bench.spinning) return;
    const t0 = performance.now();
    while (performance.now() - t0 < 2) {}
    bench.spin += performance.now() - t0;
    channel.port2.postMessage(0);
  };
  bench.spinFor = async (ms) => {
    bench.spin = 0;
    bench.spinning = true;
    channel.port2.postMessage(0);
    await new Promise((resolve) => setTimeout(resolve, ms));
    bench.spinning = false;
    return bench.spin / ms;
  };
  bench.startSpin = () => { bench.spin = 0; bench.spinning = true; bench.spinStart = performance.now(); channel.port2.postMessage(0); };
  bench.stopSpin = () => { bench.spinning = false; return bench.spin / (performance.now() - bench.spinStart); };
  return true;`;

async function firstSound(app, format, serviceOptions, connection = {}) {
  const service = await startVoiceService(serviceOptions);
  try {
    await setUp(app, service.url, format, { connection });
    const { session } = app;
    await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await click(session, "试听讲稿");
    // The baseline: without a decoder at the file's own rate the player decodes MP3 files whole.
    await session.evaluate(`
      window.__Offline ??= window.OfflineAudioContext;
      window.OfflineAudioContext = ${serviceOptions.whole ? "undefined" : "window.__Offline"};
      return true;`);
    await session.evaluate(`
      const decode = BaseAudioContext.prototype.decodeAudioData;
      window.__decodeMs = [];
      BaseAudioContext.prototype.decodeAudioData = function (...args) {
        const t0 = performance.now();
        return decode.apply(this, args).then((buffer) => (window.__decodeMs.push(performance.now() - t0), buffer));
      };
      return true;`);
    const figures = [];
    for (let i = 0; i < PLAYS + 1; i++) {
      await click(session, "播放试听");
      const shown = await eventually(
        () => session.evaluate(`const t = document.querySelector('.modal p[aria-live="polite"]')?.textContent ?? ""; return t.includes("首次播放") && t;`),
        { what: "the first playback", timeoutMs: 60000 },
      );
      const [arrived, played] = [/音频到达 (\d+) ms/, /首次播放 (\d+) ms/].map((re) => Number(re.exec(shown)[1]));
      if (i > 0) figures.push(played - arrived); // the first play also warms the service's cache
      await click(session, "停止试听");
    }
    const decodes = await session.evaluate(`return window.__decodeMs`);
    const result = { figure: median(figures), decode: decodes.length ? median(decodes.slice(1)) : undefined };
    if (serviceOptions.joins) result.joins = await joins(session, service, serviceOptions);
    return result;
  } finally {
    await service.close();
  }
}

// One preview played through: the blocks it scheduled, their gaps on the audio clock, and their
// samples against the platform's decoding of the whole file at the file's own rate.
async function joins(session, service, options) {
  await session.evaluate(`
    window.__blocks = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when, ...rest) {
      window.__blocks.push({ when, buffer: this.buffer });
      return start.call(this, when, ...rest);
    };
    return true;`);
  await click(session, "播放试听");
  // Every run is decoded well before the first seconds have played.
  await sleep(6000);
  const file = audioFile(service.requests.at(-1).json.input, "mp3", { rate: 24000, channels: 1, padSeconds: options.padSeconds, bitrate: options.bitrate });
  const figures = await session.evaluate(`
    const blocks = window.__blocks;
    const bytes = Uint8Array.from(atob(${JSON.stringify(file.toString("base64"))}), (c) => c.charCodeAt(0));
    const whole = await new OfflineAudioContext(1, 1, blocks[0].buffer.sampleRate).decodeAudioData(bytes.buffer);
    let gaps = 0, at = 0, worst = 0;
    blocks.forEach((b, i) => {
      if (i > 0) gaps += b.when - (blocks[i - 1].when + blocks[i - 1].buffer.duration);
      for (let c = 0; c < whole.numberOfChannels; c++) {
        const mine = b.buffer.getChannelData(c), theirs = whole.getChannelData(c);
        for (let j = 0; j < mine.length; j++) worst = Math.max(worst, at + j < theirs.length ? Math.abs(mine[j] - theirs[at + j]) : Infinity);
      }
      at += b.buffer.length;
    });
    return { blocks: blocks.length, gaps, worst, samples: at, whole: whole.length };`);
  await click(session, "停止试听");
  return figures;
}

// A talk whose first page lasts about 60 s; gaps over that page, page turns, main-thread share.
async function longTalk(app, format, rate, channels, quiet = false) {
  const service = await startVoiceService({ padSeconds: (text) => (text === deck[0].script ? 57 : 0), rate, channels });
  try {
    const slides = deck.map((page, i) => (i === 0 ? page : { ...page, script: page.script + i }));
    await setUp(app, service.url, format, { slides, connection: format === "pcm16" ? { sampleRate: rate, channels } : {} });
    const { session } = app;
    await session.evaluate(`window.__quiet = ${quiet}; ${probes}`);
    // The baseline: what the spinner gets on the still rehearsal page right before the start.
    let idle;
    await startTalk(app, { beforeStart: async () => (idle = await session.evaluate(`return await window.__bench.spinFor(5000)`)) });
    await session.evaluate(`window.__bench.startSpin(); return true;`);
    await eventually(() => service.requests[0]?.finished, { what: "the long page streamed", timeoutMs: 120000 });
    const streaming = await session.evaluate(`return window.__bench.stopSpin()`);
    const streamMs = service.requests[0].pieces.at(-1) - service.requests[0].pieces[0];
    const streamingShare = idle - streaming;
    await waitForText(session, "每一次分享，都有回响。", 180000).catch(async (e) => {
      const shown = await session.evaluate(`return document.querySelector(".script-card")?.innerText ?? document.body.innerText`);
      // Scheduled against sent audio tells a page decoded at the wrong rate from one that stalled.
      const scheduled = await session.evaluate(`return window.__bench.starts.reduce((sum, s) => sum + s.length, 0)`);
      const sent = speak(deck[0].script, { rate, channels, padSeconds: 57 }).length / (rate * channels * 2);
      const audio = `${scheduled.toFixed(1)} s of audio scheduled for ${sent.toFixed(1)} s sent`;
      throw new Error(`${e.message}; the console shows: ${shown.replace(/\n/g, " | ")}; ${audio}`);
    });
    const starts = await session.evaluate(`return window.__bench.starts`);
    const first = starts.filter((s) => s.page === "第 1 页");
    let gaps = 0;
    for (let i = 1; i < first.length; i++) gaps += first[i].when - (first[i - 1].when + first[i - 1].length);
    const calls = await session.evaluate(`return window.__bench.calls`);
    const after = (name, t) => calls.find(([n, at]) => n === name && at > t)?.[1] ?? NaN;
    const turns = [0, 1].map((page) => {
      const ended = starts.filter((s) => s.page === `第 ${page + 1} 页`).at(-1).endedAt;
      return { total: service.requests[page + 1].receivedAt - ended, start: after("start_speech", ended) - ended };
    });
    const pageSeconds = first.reduce((sum, s) => sum + s.length, 0);
    return { blocks: first.length, gaps, pageSeconds, streamingShare, streamMs, idle, turns };
  } finally {
    await service.close();
  }
}

// One stall in the stream after the audio sent so far has run out. The audio clock is put on the
// wall clock by its lower envelope: currentTime moves in steps of one rendered batch and lags the
// running clock by up to one step, so the smallest wall − clock difference sampled around the stall
// is the clock's own offset; one reading at a block's scheduling would carry up to a step of error.
async function stall(app) {
  const service = await startVoiceService({ padSeconds: 6, stallAfter: 15, stallMs: 3500 });
  try {
    await setUp(app, service.url, "pcm16");
    const { session } = app;
    await session.evaluate(`${probes.replace(/return true;$/, "")}
      bench.clock = [];
      const sample = () => bench.context && bench.clock.push([performance.timeOrigin + performance.now(), bench.context.currentTime]);
      bench.sampler = setInterval(sample, 2);
      return true;`);
    await startTalk(app);
    await eventually(() => service.requests[0]?.finished, { what: "the stalled page streamed", timeoutMs: 60000 });
    await sleep(500);
    const { starts, clock } = await session.evaluate(`
      clearInterval(window.__bench.sampler);
      return { starts: window.__bench.starts.filter((s) => s.page === "第 1 页"), clock: window.__bench.clock };`);
    const before = starts[14];
    const after = starts[15];
    const written = service.requests[0].pieces[15];
    const gap = after.when - (before.when + before.length);
    const around = clock.filter(([t]) => t > before.calledAt - 1000 && t < after.calledAt + 1000);
    const offset = Math.min(...around.map(([t, c]) => t - c * 1000), ...[before, after].map((s) => s.calledAt - s.clock * 1000));
    const steps = around.map(([, c], i) => (i > 0 ? (c - around[i - 1][1]) * 1000 : 0)).filter((d) => d > 0);
    // The sound's end on the wall clock; the page sees the stall from then until the next piece.
    const endWall = (before.when + before.length) * 1000 + offset;
    return {
      gap: gap * 1000,
      dry: after.calledAt - endWall,
      dryService: written - endWall,
      delivery: after.calledAt - written,
      step: median(steps),
    };
  } finally {
    await service.close();
  }
}

const app = await launch({ binary: APP_BINARY });
try {
  if (PARTS.includes("first")) {
    console.log(`First sound (firstPlaybackMs − firstChunkMs, voice preview, median of ${PLAYS}):`);
    line("streamed WAV (24 kHz mono)", `${(await firstSound(app, "wav", {})).figure} ms`, "< 50 ms");
    line("streamed PCM16 (24 kHz mono)", `${(await firstSound(app, "pcm16", {})).figure} ms`, "< 50 ms");
    const whole = await firstSound(app, "mp3", { padSeconds: 60, bitrate: 128, whole: true });
    line("whole MP3 of about 1 MB, decoded whole (baseline)", `${whole.figure} ms`, "");
    line("  of which the platform's decodeAudioData of the file", `${whole.decode.toFixed(0)} ms`, "");
    const mp3 = await firstSound(app, "mp3", { padSeconds: 60, bitrate: 128, joins: true });
    line("whole MP3 of about 1 MB (62 s at 128 kbit/s)", `${mp3.figure} ms`, "< 100 ms");
    line("  the platform's decodeAudioData per call (median)", `${mp3.decode.toFixed(0)} ms`, "");
    const j = mp3.joins;
    line(`  one play through: ${j.blocks} blocks, sum of gaps between them`, `${(j.gaps * 1000).toFixed(3)} ms`, "0");
    line(`  samples played ${j.samples} vs whole-file decode ${j.whole}, largest difference`, `${j.worst.toExponential(1)}`, "");
  }

  const talks = [["wav", false], ["pcm16", false], ["pcm16", true]];
  for (const [format, quiet] of PARTS.includes("gaps") ? talks : []) {
    const r = await longTalk(app, format, 48000, 2, quiet);
    const how = quiet ? ", the console's pulsing dot stopped (software painting under Xvfb)" : "";
    console.log(`Streamed ${format} page, 48 kHz stereo, ${r.pageSeconds.toFixed(1)} s of audio in ${r.blocks} blocks${how}:`);
    line("sum of gaps between blocks after the first", `${(r.gaps * 1000).toFixed(3)} ms`, "0");
    line(`main-thread share while streaming (${(r.streamMs / 1000).toFixed(1)} s, 4x real time)`, `${(100 * r.streamingShare).toFixed(2)} %`, "< 5 %");
    line("  (free main thread on the still rehearsal page: baseline)", `${(100 * r.idle).toFixed(1)} %`, "");
    line("page end → next page's request at the service (1→2, 2→3)", r.turns.map((t) => `${t.total.toFixed(1)}`).join(", ") + " ms", "< 50 ms");
    line("  of which page end → start_speech sent by the page", r.turns.map((t) => `${t.start.toFixed(1)}`).join(", ") + " ms", "");
  }

  if (PARTS.includes("stall")) {
    const runs = [];
    for (let i = 0; i < STALLS; i++) runs.push(await stall(app));
    const m = (f) => median(runs.map(f)).toFixed(1);
    console.log(`Stall of 3.5 s in a streamed PCM16 page after 1.5 s of audio (median of ${STALLS}):`);
    line("gap on the audio clock", `${m((r) => r.gap)} ms`, "");
    line("time with nothing to play (last end → next piece at the player)", `${m((r) => r.dry)} ms`, "");
    line("gap − time with nothing to play", `${m((r) => r.gap - r.dry)} ms`, "0 to 25 ms");
    line("  runs", runs.map((r) => (r.gap - r.dry).toFixed(1)).join(", "), "");
    line("the piece's way from the service's write to the player", `${m((r) => r.delivery)} ms`, "");
    line("  runs", runs.map((r) => r.delivery.toFixed(1)).join(", "), "");
    line("gap − time with nothing to play, counted to the service's write", `${m((r) => r.gap - r.dryService)} ms`, "");
    line("  the audio clock's step (currentTime's resolution)", `${m((r) => r.step)} ms`, "");
  }
} finally {
  await app.stop();
}
