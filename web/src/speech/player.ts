// Plays one text through a speech job: each audio message is decoded in arrival order and put on
// the audio clock right where the previous block ends, so streamed audio plays without gaps while
// synthesis is still running.
import { startSpeechJob, type SpeechEvent } from "../lib/bridge/bridge";
import { effectiveAudioFormat, effectiveProtocol } from "../lib/protocols";
import type { Connection } from "../lib/document/schema";
import { fileDecoderAt, sharedAudioContext } from "./audio-context";
import { decodeBase64 } from "./base64";
import { failureText } from "./failure";
import { mp3Frames } from "./mp3-frames";
import { decodeMp3InRuns } from "./mp3-runs";
import { AudioDecodeError, WavStreamDecoder, decodeFailurePrefix } from "./wav-stream-decoder";

export interface SpeechMetrics {
  firstChunkMs?: number;
  providerFirstChunkMs?: number;
  firstPlaybackMs?: number;
}

export interface SpeechPlayerOptions {
  connection: Connection;
  text: string;
  voice: string;
  rate?: number;
  onMetrics?: (metrics: SpeechMetrics) => void;
  onProgress?: (percent: number) => void;
  onEnd: () => void;
  onError: (text: string) => void;
}

/** The parts of the platform's audio context a player uses. */
export type AudioOutput = Pick<
  BaseAudioContext,
  "currentTime" | "destination" | "createBuffer" | "createBufferSource" | "decodeAudioData"
>;

export interface PlayerEnvironment {
  context: () => AudioOutput | null;
  /** Monotonic milliseconds. */
  now: () => number;
  startSpeechJob: typeof startSpeechJob;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
  /** A file decoder that keeps the file's own sample rate; without one, MP3 files decode whole. */
  fileDecoder?: (sampleRate: number) => Pick<BaseAudioContext, "decodeAudioData"> | null;
}

export const browserEnvironment: PlayerEnvironment = {
  context: sharedAudioContext,
  now: () => performance.now(),
  startSpeechJob: (...args) => startSpeechJob(...args),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
  // Runs are decoded at the file's rate: resampling each run on its own would not join exactly.
  fileDecoder: fileDecoderAt,
};

export const audioNotReady = "音频尚未初始化";
export const pcmSettingsMissing = "请先配置 PCM16 的采样率和声道数";
export const nothingDecoded = "音频解码失败 · 服务未返回完整采样帧";

const tickMs = 25;
const lead = 0.025;

/** Starts speaking at once and returns the stop function; throws when it cannot start. */
export function SpeechStreamPlayer(options: SpeechPlayerOptions, env: PlayerEnvironment = browserEnvironment): () => void {
  const context = env.context();
  if (!context) throw new Error(audioNotReady);
  const startedAt = env.now();
  const { connection } = options;
  const encoding = connection.streamEncoding ?? effectiveAudioFormat(connection);
  const streamed = effectiveProtocol(connection) === "chat-audio-output";
  let decoder: WavStreamDecoder | null = null;
  if (streamed && encoding === "pcm16") {
    if (!connection.sampleRate || !connection.channels) throw new Error(pcmSettingsMissing);
    decoder = new WavStreamDecoder({ sampleRate: connection.sampleRate, channels: connection.channels });
  } else if (streamed) {
    decoder = new WavStreamDecoder();
  }
  const rate = options.rate ?? 1;

  let stopped = false;
  let done = false;
  let chain: Promise<void> = Promise.resolve();
  let firstStart: number | undefined;
  let scheduledEnd = 0;
  let total = 0;
  let played = 0;
  const active = new Set<AudioBufferSourceNode>();
  const metrics: SpeechMetrics = {};
  const sinceStart = () => Math.round(env.now() - startedAt);
  const reportMetrics = () => options.onMetrics?.({ ...metrics });

  // Steps run strictly one after another, so decoding and scheduling follow message order even
  // though whole-file decoding is asynchronous.
  const enqueue = (step: () => void | Promise<void>, wrap: (error: unknown) => unknown) => {
    chain = chain.then(async () => {
      if (stopped) return;
      try {
        await step();
      } catch (error) {
        fail(wrap(error));
      }
    });
  };

  const asDecodeFailure = (error: unknown) =>
    error instanceof AudioDecodeError ? error : new Error(decodeFailurePrefix + failureText(error));

  function part(buffer: AudioBuffer, from: number, length: number): AudioBuffer {
    if (from === 0 && length === buffer.length) return buffer;
    const out = context!.createBuffer(buffer.numberOfChannels, length, buffer.sampleRate);
    for (let c = 0; c < buffer.numberOfChannels; c++) {
      out.copyToChannel(buffer.getChannelData(c).subarray(from, from + length), c);
    }
    return out;
  }

  function schedule(buffer: AudioBuffer) {
    if (stopped || buffer.length === 0) return;
    const source = context!.createBufferSource();
    source.buffer = buffer;
    source.playbackRate.value = rate;
    source.connect(context!.destination);
    const start = Math.max(scheduledEnd, context!.currentTime + lead);
    const duration = buffer.duration / rate;
    firstStart ??= start;
    scheduledEnd = start + duration;
    total += duration;
    source.onended = () => {
      active.delete(source);
      source.disconnect();
      played += duration;
      tick();
    };
    source.start(start);
    active.add(source);
  }

  function tick() {
    if (stopped) return;
    const now = context!.currentTime;
    if (firstStart !== undefined && metrics.firstPlaybackMs === undefined && now >= firstStart) {
      metrics.firstPlaybackMs = sinceStart();
      reportMetrics();
    }
    if (!done) return;
    if (total > 0) {
      const left = Math.max(0, scheduledEnd - now);
      const progress = Math.max(played, total - left);
      options.onProgress?.(Math.min(100, Math.floor((100 * progress) / total)));
    }
    if (active.size === 0) {
      if (total === 0) {
        fail(nothingDecoded);
      } else {
        stop();
        options.onEnd();
      }
    }
  }

  function onMessage(message: SpeechEvent) {
    if (stopped) return;
    if (message.kind === "error") {
      fail(message.message);
      return;
    }
    if (message.kind === "done") {
      enqueue(
        () => {
          decoder?.finish();
          metrics.providerFirstChunkMs = message.firstChunkMs;
          reportMetrics();
          done = true;
          tick();
        },
        (error) => error,
      );
      return;
    }
    if (metrics.firstChunkMs === undefined) {
      metrics.firstChunkMs = sinceStart();
      reportMetrics();
    }
    enqueue(async () => {
      const bytes = decodeBase64(message.data);
      if (decoder) {
        const block = decoder.push(bytes);
        if (!block) return;
        const frames = block.channels[0].length;
        const buffer = context!.createBuffer(block.channels.length, frames, block.sampleRate);
        block.channels.forEach((samples, c) => buffer.copyToChannel(samples as Float32Array<ArrayBuffer>, c));
        schedule(buffer);
      } else {
        const grid = mp3Frames(bytes);
        const fileDecoder = grid && env.fileDecoder?.(grid.sampleRate);
        if (!grid || !fileDecoder) {
          schedule(await context!.decodeAudioData(bytes.buffer));
          return;
        }
        await decodeMp3InRuns(
          bytes,
          grid,
          (run) => fileDecoder.decodeAudioData(run.buffer as ArrayBuffer),
          (buffer, from, length) => schedule(part(buffer, from, length)),
          () => stopped,
        );
      }
    }, asDecodeFailure);
  }

  let stopJob: () => void = () => {};
  let timer: unknown;

  function stop() {
    if (stopped) return;
    stopped = true;
    stopJob();
    env.clearInterval(timer);
    for (const source of active) {
      source.onended = null;
      source.stop();
      source.disconnect();
    }
    active.clear();
  }

  function fail(cause: unknown) {
    if (stopped) return;
    stop();
    options.onError(failureText(cause));
  }

  stopJob = env.startSpeechJob(connection.id, options.text, options.voice, onMessage, fail);
  timer = env.setInterval(tick, tickMs);
  return stop;
}
