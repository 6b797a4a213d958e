import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { mp3Frames } from "../../src/speech/mp3-frames";
import { decodeMp3InRuns, mp3Runs } from "../../src/speech/mp3-runs";

// Layer III frames built by hand: every frame carries its number, so a stand-in decoder can say
// which audio each output sample belongs to.
interface Layout {
  frames: number;
  mpeg1?: boolean;
  info?: { delay: number; padding: number } | "no-gapless";
  id3?: boolean;
  trailer?: boolean;
}

function frameHeader(mpeg1: boolean, pad: number) {
  // MPEG-1 44.1 kHz 128 kbit/s (417 or 418 bytes), or MPEG-2 24 kHz 128 kbit/s (384 bytes).
  return mpeg1 ? [0xff, 0xfb, 0x90 | (pad << 1), 0xc4] : [0xff, 0xf3, 0xc4 | (pad << 1), 0xc4];
}

function buildMp3({ frames, mpeg1 = false, info, id3, trailer }: Layout): Uint8Array {
  const parts: number[][] = [];
  if (id3) parts.push([..."ID3"].map((c) => c.charCodeAt(0)).concat([4, 0, 0, 0, 0, 1, 2], new Array(130).fill(0)));
  const length = (pad: number) => (mpeg1 ? 417 : 384) + pad;
  if (info) {
    const frame = [...frameHeader(mpeg1, 0), ...new Array(length(0) - 4).fill(0)];
    const xing = 4 + (mpeg1 ? 17 : 9);
    const put = (at: number, s: string) => [...s].forEach((c, i) => (frame[at + i] = c.charCodeAt(0)));
    put(xing, "Info");
    frame[xing + 7] = 0x0f;
    const lame = xing + 8 + 112;
    if (info !== "no-gapless") {
      put(lame, "LAME3.100");
      frame[lame + 21] = info.delay >> 4;
      frame[lame + 22] = ((info.delay & 15) << 4) | (info.padding >> 8);
      frame[lame + 23] = info.padding & 255;
    }
    parts.push(frame);
  }
  for (let k = 0; k < frames; k++) {
    const pad = mpeg1 ? k % 3 === 1 ? 1 : 0 : 0;
    parts.push([...frameHeader(mpeg1, pad), 0x55, k >> 8, k & 255, ...new Array(length(pad) - 7).fill(0)]);
  }
  if (trailer) parts.push([..."TAG"].map((c) => c.charCodeAt(0)).concat(new Array(125).fill(0)));
  return Uint8Array.from(parts.flat());
}

interface Decoded {
  length: number;
  sampleRate: number;
  numberOfChannels: number;
  samples: number[];
}

// Each frame's output is its number plus the position within the frame; a run that starts after
// the file's first frame gets garbage for the frames whose reservoir data it lacks. A file with
// gapless data loses the delay (plus the decoder's own) at its start and the padding (less it) at
// its end, the latter only when the run reaches the file's last frame.
function platform(
  total: number,
  { trimsEveryRun = false, refuses = (_call: number, _bytes: Uint8Array) => false } = {},
) {
  const calls: number[] = [];
  const decode = async (bytes: Uint8Array): Promise<Decoded> => {
    calls.push(bytes.length);
    if (refuses(calls.length - 1, bytes)) throw new DOMException("Decoding failed", "EncodingError");
    const grid = mp3Frames(bytes)!;
    const samples: number[] = [];
    grid.offsets.slice(0, -1).forEach((at, i) => {
      const k = (bytes[at + 5] << 8) | bytes[at + 6];
      const whole = k === i || i > grid.reach;
      for (let j = 0; j < grid.samplesPerFrame; j++) samples.push(whole ? k * 10_000 + j : -1);
    });
    const last = (bytes[grid.offsets.at(-2)! + 5] << 8) | bytes[grid.offsets.at(-2)! + 6];
    const gapless = grid.gapless ?? (trimsEveryRun ? { delay: 576, padding: 600 } : undefined);
    const start = gapless ? gapless.delay + 529 : 0;
    const end = gapless && last === total - 1 ? Math.max(0, gapless.padding - 529) : 0;
    const kept = samples.slice(start, samples.length - end);
    return { length: kept.length, sampleRate: grid.sampleRate, numberOfChannels: 1, samples: kept };
  };
  return { decode, calls };
}

async function inRuns(file: Uint8Array, decode: (b: Uint8Array) => Promise<Decoded>, stopAfter = Infinity) {
  const out: number[] = [];
  let emits = 0;
  await decodeMp3InRuns(
    file,
    mp3Frames(file)!,
    decode,
    (buffer, from, length) => {
      emits++;
      for (let i = from; i < from + length; i++) out.push(buffer.samples[i]);
    },
    () => emits >= stopAfter,
  );
  return { out, emits };
}

/** Where two sample lists first differ, -1 when they are the same. */
function firstDifference(a: number[], b: number[]) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) if (a[i] !== b[i]) return i;
  return -1;
}

describe("decodeMp3InRuns", () => {
  it.each([
    ["MPEG-2 with gapless data, many runs", { frames: 700, info: { delay: 576, padding: 581 } }],
    ["MPEG-1 with frames of two lengths, an ID3 tag and a trailer", { frames: 400, mpeg1: true, id3: true, trailer: true, info: { delay: 576, padding: 1000 } }],
    ["padding shorter than the decoder's delay", { frames: 120, info: { delay: 576, padding: 100 } }],
    ["an info frame without gapless data", { frames: 200, info: "no-gapless" }],
    ["no info frame", { frames: 200 }],
    ["a file shorter than the first run", { frames: 10, info: { delay: 576, padding: 581 } }],
    ["one frame more than the first run", { frames: 24, info: { delay: 576, padding: 581 } }],
  ] as const)("joins the runs sample for sample as the whole file decodes: %s", async (_name, layout) => {
    const file = buildMp3(layout as Layout);
    const { decode } = platform(layout.frames);
    const whole = await decode(file);
    const { out, emits } = await inRuns(file, decode);
    expect(out.length).toBe(whole.length);
    expect(firstDifference(out, whole.samples)).toBe(-1);
    expect(emits).toBe(mp3Runs(mp3Frames(file)!).length);
  });

  it("starts with a short run and keeps the runs to at most eight seconds", () => {
    const runs = mp3Runs(mp3Frames(buildMp3({ frames: 2_600, info: { delay: 576, padding: 581 } }))!);
    const seconds = runs.map((r) => ((r.to - r.from) * 576) / 24_000);
    expect(seconds[0]).toBeGreaterThan(0.5);
    expect(seconds[0]).toBeLessThan(0.6);
    expect(Math.max(...seconds)).toBeLessThanOrEqual(8);
    expect(runs.every((r, i) => i === 0 || (r.from === runs[i - 1].to && r.lead >= 3))).toBe(true);
  });

  it.each([
    // A platform that trims a delay from every run, not only from the file's start.
    ["a run decodes to an unexpected length", { trimsEveryRun: true }],
    ["the first run is refused", { refuses: (call: number) => call === 0 }],
    ["a later run is refused", { refuses: (call: number) => call === 2 }],
    ["every run is refused", { refuses: (_: number, bytes: Uint8Array) => bytes.length < 300 * 384 }],
  ] as const)("falls back to the whole file for what is left when %s", async (_name, behaviour) => {
    const file = buildMp3({ frames: 300 });
    const whole = await platform(300, { trimsEveryRun: "trimsEveryRun" in behaviour }).decode(file);
    const { decode } = platform(300, behaviour as Parameters<typeof platform>[1]);
    const { out } = await inRuns(file, decode);
    expect(out.length).toBe(whole.length);
    expect(firstDifference(out, whole.samples)).toBe(-1);
  });

  it("decodes nothing more once stopped", async () => {
    const file = buildMp3({ frames: 700, info: { delay: 576, padding: 581 } });
    const { decode, calls } = platform(700);
    const { emits } = await inRuns(file, decode, 1);
    expect(emits).toBe(1);
    expect(calls).toHaveLength(2); // the first run and the one decoding meanwhile
  });
});

describe("mp3Frames", () => {
  it("reads the frame grid and the encoder's delay and padding of an encoded file", () => {
    const samples = 24_000 * 3 + 123;
    const pcm = Buffer.alloc(samples * 2);
    for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), i * 2);
    // Into a file: the encoder writes its info frame only where it can seek back.
    const dir = mkdtempSync(join(tmpdir(), "zemta-mp3-"));
    const path = join(dir, "a.mp3");
    const args = ["--quiet", "-r", "-s", "24", "--bitwidth", "16", "--signed", "--little-endian", "-m", "m", "-b", "64", "-", path];
    execFileSync("lame", args, { input: pcm });
    const file = new Uint8Array(readFileSync(path));
    rmSync(dir, { recursive: true });
    const grid = mp3Frames(file)!;
    const frames = grid.offsets.length - 1;
    expect([grid.sampleRate, grid.samplesPerFrame, grid.offsets.at(-1)]).toEqual([24_000, 576, file.length]);
    expect(frames * 576).toBe(samples + grid.gapless!.delay + grid.gapless!.padding);
    expect(grid.gapless!.delay).toBeGreaterThan(0);
  });

  it.each([
    ["a WAV file", Uint8Array.from("RIFF\0\0\0\0WAVEfmt ", (c) => c.charCodeAt(0))],
    ["a tag with no frames after it", Uint8Array.from("ID3\x04\0\0\0\0\0\x02ab", (c) => c.charCodeAt(0))],
    ["free-format frames", Uint8Array.of(0xff, 0xfb, 0x00, 0xc4, ...new Array(600).fill(0))],
    ["Layer II frames", Uint8Array.of(0xff, 0xfd, 0x90, 0xc4, ...new Array(600).fill(0))],
    ["frames followed by a long stretch of something else", Uint8Array.from([...buildMp3({ frames: 20 }), ...new Array(5000).fill(7)])],
  ])("leaves %s to whole-file decoding", (_name, bytes) => {
    expect(mp3Frames(bytes)).toBeNull();
  });
});
