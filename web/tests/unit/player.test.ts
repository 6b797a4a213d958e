import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "../../src/lib/bridge/bridge";
import type { NativePort } from "../../src/lib/bridge/native";
import type { Connection } from "../../src/lib/document/schema";
import { ensureAudioContext } from "../../src/speech/audio-context";
import {
  browserEnvironment,
  SpeechStreamPlayer,
  type SpeechMetrics,
  type SpeechPlayerOptions,
} from "../../src/speech/player";
import { FakeAudio, settle } from "./fake-audio";
import { validDocument } from "./fixtures";
import { buildWav } from "./wav";

const base: Connection = { id: "tts", name: "语音", type: "TTS", vendor: "OpenAI", url: "", model: "tts-1" };
const wholeFile: Connection = { ...base, protocol: "audio-speech" };
const wavStream: Connection = { ...base, protocol: "chat-audio-output" };
const pcmStream: Connection = { ...wavStream, streamEncoding: "pcm16", sampleRate: 8_000, channels: 1 };

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");
// Raw PCM16 mono at 8 kHz lasting the given seconds.
const pcm = (seconds: number) => b64(new Uint8Array(Math.round(seconds * 8_000) * 2).fill(0x10));

function play(connection: Connection, options: Partial<SpeechPlayerOptions> = {}, audio = new FakeAudio()) {
  const seen = { metrics: [] as SpeechMetrics[], progress: [] as number[], ends: 0, errors: [] as string[] };
  const stop = SpeechStreamPlayer(
    {
      connection,
      text: "第一页讲稿",
      voice: "alloy",
      onMetrics: (m) => seen.metrics.push(m),
      onProgress: (p) => seen.progress.push(p),
      onEnd: () => seen.ends++,
      onError: (text) => seen.errors.push(text),
      ...options,
    },
    audio.environment(),
  );
  const job = audio.jobs[0];
  const send = async (...events: Parameters<typeof job.send>[0][]) => {
    for (const event of events) job.send(event);
    await settle();
  };
  const latest = () => seen.metrics.at(-1) ?? {};
  return { audio, stop, job, seen, send, latest };
}

describe("SpeechStreamPlayer scheduling", () => {
  it("starts the first block after a 25 ms lead and every later block at the previous one's end", async () => {
    const { audio, job, send, seen, latest } = play(pcmStream);
    expect(job).toMatchObject({ connectionId: "tts", text: "第一页讲稿", voice: "alloy" });
    await audio.advance(300);
    await send({ kind: "audio", data: pcm(0.5) });
    expect(latest().firstChunkMs).toBe(300);
    const [a] = audio.started;
    expect(a.startAt).toBeCloseTo(audio.currentTime + 0.025, 9);
    await audio.advance(20);
    expect(latest().firstPlaybackMs).toBeUndefined();
    await audio.advance(30);
    // Seen by the first tick after the clock passed the start: up to 25 ms late.
    expect(latest().firstPlaybackMs).toBeGreaterThanOrEqual(325);
    expect(latest().firstPlaybackMs).toBeLessThanOrEqual(350);
    await send({ kind: "audio", data: pcm(0.25) }, { kind: "audio", data: pcm(0.25) });
    const [, b, c] = audio.started;
    expect(b.startAt).toBe(a.endAt);
    expect(c.startAt).toBe(b.endAt);
    expect(seen.progress).toEqual([]);
  });

  it("starts a block that arrives after everything has played 25 ms after its arrival", async () => {
    const { audio, send } = play(pcmStream);
    await send({ kind: "audio", data: pcm(0.1) });
    await audio.advance(400);
    const arrival = audio.currentTime;
    await send({ kind: "audio", data: pcm(0.1) });
    expect(audio.started[1].startAt).toBeCloseTo(arrival + 0.025, 9);
  });

  it("reports progress only after done and ends once, after the last block, stopping its job", async () => {
    const { audio, job, send, seen, latest } = play(pcmStream);
    await send({ kind: "audio", data: pcm(0.5) }, { kind: "audio", data: pcm(0.5) });
    await audio.advance(500);
    expect(seen.progress).toEqual([]);
    await send({ kind: "done", firstChunkMs: 180 });
    expect(latest()).toMatchObject({ firstChunkMs: 0, providerFirstChunkMs: 180 });
    expect(seen.progress.at(-1)).toBeGreaterThanOrEqual(45);
    expect(seen.progress.at(-1)).toBeLessThan(50);
    await audio.advance(540);
    expect(seen.ends).toBe(1);
    expect(seen.progress.at(-1)).toBe(100);
    expect(job.stops).toBe(1);
    expect(audio.activeTimers).toBe(0);
    const reported = seen.progress.length;
    await send({ kind: "audio", data: pcm(0.1) }, { kind: "done", firstChunkMs: 1 });
    await audio.advance(200);
    expect([seen.progress.length, seen.ends, seen.errors, audio.started.length]).toEqual([reported, 1, [], 2]);
  });

  it("stretches blocks by the playback rate and counts progress in clock time", async () => {
    const { audio, send, seen } = play(pcmStream, { rate: 0.8 });
    await send({ kind: "audio", data: pcm(1) }, { kind: "done", firstChunkMs: 5 });
    const [source] = audio.started;
    expect(source.playbackRate.value).toBe(0.8);
    expect(source.endAt - source.startAt!).toBeCloseTo(1.25, 9);
    await audio.advance(25 + 625);
    expect(seen.progress.at(-1)).toBe(50);
    await audio.advance(640);
    expect(seen.ends).toBe(1);
  });

  it("plays nothing of a WAV stream until the header and one frame have arrived", async () => {
    const { bytes } = buildWav({ name: "", channels: 2, bits: 16, frames: 2_400 });
    const { audio, send, seen } = play(wavStream);
    const dataStart = bytes.length - 2_400 * 4;
    await send({ kind: "audio", data: b64(bytes.subarray(0, dataStart + 3)) });
    expect(audio.started).toHaveLength(0);
    await send({ kind: "audio", data: b64(bytes.subarray(dataStart + 3, dataStart + 6)) });
    expect(audio.started).toHaveLength(1);
    expect(audio.started[0].buffer).toMatchObject({ numberOfChannels: 2, length: 1, sampleRate: 24_000 });
    await send({ kind: "audio", data: b64(bytes.subarray(dataStart + 6)) }, { kind: "done", firstChunkMs: 9 });
    await audio.advance(200);
    expect([seen.ends, seen.errors]).toEqual([1, []]);
  });

  it("decodes whole files in message order and lets done wait for every queued decode", async () => {
    const { audio, send, seen } = play(wholeFile);
    await send({ kind: "audio", data: b64(Uint8Array.of(1)) }, { kind: "audio", data: b64(Uint8Array.of(2)) }, { kind: "done", firstChunkMs: 3 });
    expect(audio.decodes.map((d) => d.bytes[0])).toEqual([1]);
    audio.decodes[0].resolve(0.3);
    await settle();
    expect(audio.decodes.map((d) => d.bytes[0])).toEqual([1, 2]);
    await audio.advance(400);
    expect([seen.ends, seen.progress]).toEqual([0, []]);
    audio.decodes[1].resolve(0.2);
    await settle();
    expect(audio.started[1].startAt).toBeCloseTo(audio.currentTime + 0.025, 9);
    await audio.advance(230);
    expect(seen.ends).toBe(1);
  });
});

describe("SpeechStreamPlayer failures", () => {
  const notWav = b64(Uint8Array.from("ID3 not a wave at all", (c) => c.charCodeAt(0)));
  const headerOnly = b64(buildWav({ name: "", channels: 1, bits: 16, frames: 0 }).bytes);
  it.each([
    ["an error message, as it came", pcmStream, [{ kind: "error", message: "语音合成失败：服务返回 500" }], "语音合成失败：服务返回 500"],
    ["invalid Base64", pcmStream, [{ kind: "audio", data: "%%%%" }], /^Error: 音频解码失败 · InvalidCharacterError: /],
    ["a stream without WAV header", wavStream, [{ kind: "audio", data: notWav }], "Error: 音频解码失败 · 缺少 WAV 文件头；若服务发送裸 PCM，请在连接中选择 PCM16 并配置采样率"],
    ["a stream cut inside a frame", pcmStream, [{ kind: "audio", data: b64(Uint8Array.of(1, 2, 3)) }, { kind: "done", firstChunkMs: 1 }], "Error: 音频解码失败 · 音频流在头部或采样帧中途结束"],
    ["done with no frame at all", wavStream, [{ kind: "audio", data: headerOnly }, { kind: "done", firstChunkMs: 1 }], "音频解码失败 · 服务未返回完整采样帧"],
  ] as const)("reports %s and stops the sound and the job", async (_name, connection, events, expected) => {
    const { audio, job, send, seen } = play(connection);
    if (connection === pcmStream) await send({ kind: "audio", data: pcm(1) });
    await send(...(events as unknown as never[]));
    await audio.advance(100);
    expect(seen.errors).toHaveLength(1);
    if (typeof expected === "string") expect(seen.errors[0]).toBe(expected);
    else expect(seen.errors[0]).toMatch(expected);
    expect(audio.started.every((s) => s.stopped && !s.connected)).toBe(true);
    expect([job.stops, audio.activeTimers, seen.ends]).toEqual([1, 0, 0]);
  });

  it("passes a refused job's native text on and names a platform decoding failure", async () => {
    const refused = play(pcmStream);
    refused.job.refuse("语音任务过多，请稍后再试");
    expect(refused.seen.errors).toEqual(["语音任务过多，请稍后再试"]);

    const file = play(wholeFile);
    await file.send({ kind: "audio", data: b64(Uint8Array.of(9)) });
    file.audio.decodes[0].reject(new DOMException("Decoding failed", "EncodingError"));
    await settle();
    expect(file.seen.errors).toEqual(["Error: 音频解码失败 · EncodingError: Decoding failed"]);
  });

  it.each([
    ["no shared audio context", pcmStream, "音频尚未初始化"],
    ["raw PCM16 without a sample rate", { ...pcmStream, sampleRate: undefined }, "请先配置 PCM16 的采样率和声道数"],
    ["raw PCM16 with 0 channels", { ...pcmStream, channels: 0 }, "请先配置 PCM16 的采样率和声道数"],
    ["raw PCM16 at 4,000 Hz", { ...pcmStream, sampleRate: 4_000 }, "音频解码失败 · 采样率、声道或采样格式无效"],
    ["a pcm16 audio format on a streamed connection", { ...wavStream, audioFormat: "pcm16" }, "请先配置 PCM16 的采样率和声道数"],
  ])("refuses to start with %s and sends nothing", (name, connection, message) => {
    const audio = new FakeAudio();
    const env = audio.environment();
    if (name.startsWith("no shared")) env.context = () => null;
    expect(() => SpeechStreamPlayer({ connection, text: "t", voice: "", onEnd() {}, onError() {} }, env)).toThrow(message);
    expect(audio.jobs).toHaveLength(0);
  });

  it("stops at once on its owner's stop, once, and ignores what comes later", async () => {
    const { audio, job, stop, send, seen } = play(pcmStream);
    await send({ kind: "audio", data: pcm(1) }, { kind: "done", firstChunkMs: 1 });
    stop();
    stop();
    expect(audio.started[0].stopped).toBe(true);
    await send({ kind: "error", message: "late" }, { kind: "audio", data: pcm(1) });
    await audio.advance(1100);
    expect([job.stops, seen.errors, seen.ends, audio.started.length]).toEqual([1, [], 0, 1]);
  });
});

describe("SpeechStreamPlayer with the bridge", () => {
  function port(saveAnswer: (args: unknown) => Promise<unknown>) {
    const sent: string[] = [];
    const native: NativePort = {
      invoke: (command, args) => {
        sent.push(command);
        return command === "save_workspace" ? (saveAnswer(args) as never) : Promise.resolve(null as never);
      },
      createChannel: () => ({ onmessage: () => {} }),
    };
    return { sent, bridge: createBridge(native) };
  }

  function withBridge(bridge: ReturnType<typeof createBridge>, errors: string[]) {
    const audio = new FakeAudio();
    const env = { ...audio.environment(), startSpeechJob: bridge.startSpeechJob };
    return SpeechStreamPlayer({ connection: pcmStream, text: "t", voice: "", onEnd() {}, onError: (t) => errors.push(t) }, env);
  }

  it("sends nothing when stopped while the saves are pending, and fails with a failed save's text", async () => {
    let answer!: (ok: boolean) => void;
    const { sent, bridge } = port(() => new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve(null) : reject("本地数据读写失败：磁盘已满")))));
    bridge.queueWorkspaceSave(validDocument());
    await settle();
    const errors: string[] = [];
    const stop = withBridge(bridge, errors);
    const failing = withBridge(bridge, errors);
    stop();
    answer(false);
    await settle();
    expect(sent).toEqual(["save_workspace"]);
    expect(errors).toEqual(["本地数据读写失败：磁盘已满"]);
    failing();
  });
});

describe("file decoders for MP3 runs", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("decode in the page's audio context where its rate fits, else in one extra context at a time", async () => {
    const made: number[] = [];
    class Context {
      constructor(readonly sampleRate = 48_000) {}
      resume = async () => {};
      decodeAudioData = async () => ({});
    }
    vi.stubGlobal("AudioContext", Context);
    vi.stubGlobal(
      "OfflineAudioContext",
      class extends Context {
        constructor(_channels: number, _length: number, sampleRate: number) {
          super(sampleRate);
          made.push(sampleRate);
        }
      },
    );
    const decoderAt = browserEnvironment.fileDecoder!;
    const at24k = decoderAt(24_000);
    expect(decoderAt(24_000)).toBe(at24k);
    await ensureAudioContext();
    expect(decoderAt(48_000)).toBeInstanceOf(Context);
    expect((decoderAt(48_000) as unknown as Context).sampleRate).toBe(48_000);
    decoderAt(22_050);
    decoderAt(16_000);
    // Each new rate takes the place of the one before: the first is not kept for later.
    expect(decoderAt(24_000)).not.toBe(at24k);
    expect(made).toEqual([24_000, 22_050, 16_000, 24_000]);
  });
});
