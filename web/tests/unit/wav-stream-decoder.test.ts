import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { WavStreamDecoder, type DecodedBlock } from "../../src/speech/wav-stream-decoder";
import { buildWav, chunk, fmtBody, riff, type WavLayout } from "./wav";

const prefix = "音频解码失败 · ";

// Feeds the pieces in order and joins every returned block per channel.
function decodeAll(decoder: WavStreamDecoder, pieces: Uint8Array[]) {
  const blocks: DecodedBlock[] = [];
  for (const piece of pieces) {
    const block = decoder.push(piece);
    if (block) blocks.push(block);
  }
  decoder.finish();
  const channels = blocks[0]?.channels.length ?? 0;
  return {
    rates: new Set(blocks.map((b) => b.sampleRate)),
    samples: Array.from({ length: channels }, (_, c) => blocks.flatMap((b) => Array.from(b.channels[c]))),
    blocks,
  };
}

function cut(bytes: Uint8Array, points: number[]): Uint8Array[] {
  const sorted = [0, ...[...new Set(points)].sort((a, b) => a - b), bytes.length];
  return sorted.slice(1).map((end, i) => bytes.slice(sorted[i], end));
}

const layouts: WavLayout[] = [
  { name: "8-bit mono", channels: 1, bits: 8 },
  { name: "16-bit mono", channels: 1, bits: 16 },
  { name: "16-bit stereo", channels: 2, bits: 16, sampleRate: 48_000 },
  { name: "24-bit stereo", channels: 2, bits: 24 },
  { name: "32-bit integer, 3 channels", channels: 3, bits: 32 },
  { name: "32-bit float mono", channels: 1, bits: 32, floating: true },
  { name: "extensible 16-bit, 6 channels", channels: 6, bits: 16, extensible: true },
  { name: "extensible float, 8 channels", channels: 8, bits: 32, floating: true, extensible: true },
  { name: "LIST before fmt, odd chunk after", channels: 2, bits: 16, before: [["LIST", 26]], after: [["junk", 3]] },
  { name: "odd fact chunk, then LIST", channels: 1, bits: 24, after: [["fact", 5], ["LIST", 11]] },
  { name: "data size 0", channels: 2, bits: 16, dataSize: 0 },
  { name: "data size 0xFFFFFFFF", channels: 1, bits: 8, dataSize: 0xffffffff, sampleRate: 8_000 },
];

describe("WavStreamDecoder layouts", () => {
  it.each(layouts.map((l) => [l.name, l] as const))("%s decodes to the written samples", (_name, layout) => {
    const { bytes, samples } = buildWav(layout);
    const whole = decodeAll(new WavStreamDecoder(), [bytes]);
    expect(whole.blocks).toHaveLength(1);
    expect(whole.samples).toEqual(samples);
    expect([...whole.rates]).toEqual([layout.sampleRate ?? 24_000]);
  });

  it.each(layouts.map((l) => [l.name, l] as const))("%s cut at any byte gives the same samples", (_name, layout) => {
    const { bytes, samples } = buildWav(layout, 11);
    for (let at = 0; at <= bytes.length; at++) {
      expect(decodeAll(new WavStreamDecoder(), cut(bytes, [at])).samples).toEqual(samples);
    }
    // One byte at a time: the first block appears exactly when the first frame is complete.
    const decoder = new WavStreamDecoder();
    const frameSize = (layout.channels * layout.bits) / 8;
    const dataStart = bytes.length - samples[0].length * frameSize;
    const firstBlockAt = Array.from(bytes).findIndex((_, i) => decoder.push(bytes.subarray(i, i + 1)) !== undefined);
    expect(firstBlockAt).toBe(dataStart + frameSize - 1);
  });

  it("gives the same samples for random cuts of every layout", () => {
    const built = layouts.map((layout, i) => buildWav({ ...layout, frames: 61 }, 100 + i));
    fc.assert(
      fc.property(
        fc.nat(layouts.length - 1).chain((which) =>
          fc.tuple(fc.constant(which), fc.array(fc.nat(built[which].bytes.length), { maxLength: 40 })),
        ),
        ([which, points]) => {
          const { bytes, samples } = built[which];
          expect(decodeAll(new WavStreamDecoder(), cut(bytes, points)).samples).toEqual(samples);
        },
      ),
      { numRuns: 400 },
    );
  });

  it("converts only the frames each piece completes and keeps the rest", () => {
    const { bytes, samples } = buildWav({ name: "", channels: 2, bits: 24, frames: 10 });
    const decoder = new WavStreamDecoder();
    const dataStart = bytes.length - 60;
    expect(decoder.push(bytes.subarray(0, dataStart + 8))).toMatchObject({ channels: [{ length: 1 }, { length: 1 }] });
    const next = decoder.push(bytes.subarray(dataStart + 8, dataStart + 20));
    expect(next!.channels.map((c) => Array.from(c))).toEqual([samples[0].slice(1, 3), samples[1].slice(1, 3)]);
    expect(() => decoder.finish()).toThrow(prefix + "音频流在头部或采样帧中途结束");
  });

  it("drops what follows a declared data chunk and refuses a short one", () => {
    const { bytes, samples } = buildWav({ name: "", channels: 1, bits: 16, frames: 4 });
    const trailing = Uint8Array.from([...bytes, ...chunk("LIST", [1, 2, 3, 4])]);
    const decoder = new WavStreamDecoder();
    expect(decodeAll(decoder, [trailing.subarray(0, 50), trailing.subarray(50)]).samples).toEqual(samples);
    expect(decoder.push(Uint8Array.of(1, 2, 3, 4))).toBeUndefined();
    expect(() => decoder.finish()).not.toThrow();

    const short = new WavStreamDecoder();
    short.push(bytes.subarray(0, bytes.length - 2));
    expect(() => short.finish()).toThrow(prefix + "音频流在头部或采样帧中途结束");
  });

  it.each([
    ["8-bit 0x80, 0x00, 0xFF", 8, false, [0x80, 0x00, 0xff], [0, -1, 127 / 128]],
    ["16-bit -32768, 32767", 16, false, [0x00, 0x80, 0xff, 0x7f], [-1, 32767 / 32768]],
    ["24-bit 0x800000, 0x7FFFFF", 24, false, [0, 0, 0x80, 0xff, 0xff, 0x7f], [-1, 8388607 / 8388608]],
    ["32-bit integer minimum", 32, false, [0, 0, 0, 0x80], [-1]],
    ["float 1.5, -2, NaN, -Infinity, 0.25", 32, true, [1.5, -2, NaN, -Infinity, 0.25], [1, -1, 0, 0, 0.25]],
  ])("maps %s", (_name, bits, floating, values, expected) => {
    const data = floating ? Array.from(new Uint8Array(new Float32Array(values).buffer)) : values;
    const bytes = riff([chunk("fmt ", fmtBody({ channels: 1, bits, floating })), chunk("data", data)]);
    const block = new WavStreamDecoder().push(bytes)!;
    expect(Array.from(block.channels[0])).toEqual(expected.map(Math.fround));
  });
});

describe("raw PCM16", () => {
  it("decodes whole frames and carries a split frame over", () => {
    const decoder = new WavStreamDecoder({ sampleRate: 16_000, channels: 2 });
    expect(decoder.push(Uint8Array.of(0x00, 0x80, 0xff))).toBeUndefined();
    const block = decoder.push(Uint8Array.of(0x7f, 0x00, 0x40))!;
    expect(block.sampleRate).toBe(16_000);
    expect(block.channels.map((c) => Array.from(c))).toEqual([[-1], [32767 / 32768].map(Math.fround)]);
    expect(() => decoder.finish()).toThrow(prefix + "音频流在头部或采样帧中途结束");
    expect(decoder.push(Uint8Array.of(0x00, 0xc0))!.channels).toEqual([Float32Array.of(0.5), Float32Array.of(-0.5)]);
    expect(() => decoder.finish()).not.toThrow();
  });

  it("decodes the same at any cut, from any byte offset of the caller's arrays", () => {
    const { bytes, samples } = buildWav({ name: "", channels: 2, bits: 16, frames: 31 });
    const pcm = bytes.slice(bytes.length - 31 * 4);
    fc.assert(
      fc.property(fc.array(fc.nat(pcm.length), { maxLength: 20 }), fc.nat(3), (points, shift) => {
        // Pieces that start at odd offsets of a larger array.
        const pieces = cut(pcm, points).map((piece) => {
          const holder = new Uint8Array(piece.length + shift);
          holder.set(piece, shift);
          return holder.subarray(shift);
        });
        expect(decodeAll(new WavStreamDecoder({ sampleRate: 24_000, channels: 2 }), pieces).samples).toEqual(samples);
      }),
    );
  });

  it.each([
    [4_000, 1],
    [16_000, 9],
    [16_000, 0],
    [200_000, 1],
    [22_050.5, 1],
  ])("refuses %d Hz with %d channels when made", (sampleRate, channels) => {
    expect(() => new WavStreamDecoder({ sampleRate, channels })).toThrow(prefix + "采样率、声道或采样格式无效");
  });
});

describe("refusals", () => {
  const fmt = (layout: Parameters<typeof fmtBody>[0]) => chunk("fmt ", fmtBody(layout));
  const mono16 = fmt({ channels: 1, bits: 16 });
  const withFmt = (body: number[]) => chunk("fmt ", body);
  const tagged = (tag: number) => withFmt([tag & 0xff, tag >> 8, ...fmtBody({ channels: 1, bits: 16 }).slice(2)]);
  const extensibleShort = withFmt([0xfe, 0xff, ...fmtBody({ channels: 1, bits: 32, floating: true }).slice(2), 0, 0]);
  const misaligned = withFmt(fmtBody({ channels: 2, bits: 16 }).map((b, i) => (i === 12 ? 2 : b)));
  const noData = (chunks: number[][]) => riff(chunks);
  const headerOf = (size: number) => Uint8Array.from([...riff([mono16]), 0x4c, 0x49, 0x53, 0x54, ...[size & 0xff, (size >> 8) & 0xff, size >> 16, 0]]);

  it.each([
    ["text before the header", Uint8Array.from("not a wav file", (c) => c.charCodeAt(0)), "缺少 WAV 文件头；若服务发送裸 PCM，请在连接中选择 PCM16 并配置采样率"],
    ["RIFF without WAVE", Uint8Array.from("RIFF\0\0\0\0AVI LIST", (c) => c.charCodeAt(0)), "缺少 WAV 文件头；若服务发送裸 PCM，请在连接中选择 PCM16 并配置采样率"],
    ["data before fmt", noData([chunk("LIST", [1]), chunk("data", [0, 0])]), "WAV 缺少 fmt 分块"],
    ["a short fmt chunk", noData([withFmt(fmtBody({ channels: 1, bits: 16 }).slice(0, 14))]), "WAV fmt 分块不完整"],
    ["ADPCM", noData([tagged(2)]), "WAV 使用了不支持的编码"],
    ["an extensible tag in a short fmt", noData([extensibleShort]), "WAV 使用了不支持的编码"],
    ["extensible with an unsupported sub-format", noData([withFmt(fmtBody({ channels: 1, bits: 16, extensible: true }).map((b, i) => (i === 24 ? 2 : b)))]), "WAV 使用了不支持的编码"],
    ["64-bit float", noData([fmt({ channels: 1, bits: 64, floating: true })]), "采样率、声道或采样格式无效"],
    ["16-bit float", noData([fmt({ channels: 1, bits: 16, floating: true })]), "采样率、声道或采样格式无效"],
    ["12-bit", noData([fmt({ channels: 1, bits: 12 })]), "采样率、声道或采样格式无效"],
    ["9 channels", noData([fmt({ channels: 9, bits: 16 })]), "采样率、声道或采样格式无效"],
    ["4,000 Hz", noData([fmt({ channels: 1, bits: 16, sampleRate: 4_000 })]), "采样率、声道或采样格式无效"],
    ["a wrong block alignment", noData([misaligned]), "WAV 帧对齐无效"],
    ["a chunk ending past 64 KiB, on the push that shows its size", headerOf(65_536 - 36 - 8 + 1), "WAV 文件头过大"],
  ])("refuses %s", (_name, bytes, reason) => {
    expect(() => new WavStreamDecoder().push(bytes)).toThrow(prefix + reason);
  });

  it("accepts a chunk ending exactly at 64 KiB and refuses more header bytes past it", () => {
    const exact = headerOf(65_536 - 36 - 8);
    const decoder = new WavStreamDecoder();
    expect(decoder.push(exact)).toBeUndefined();
    expect(decoder.push(new Uint8Array(65_536 - exact.length))).toBeUndefined();
    expect(() => decoder.push(Uint8Array.of(0x64, 0x61, 0x74, 0x61))).toThrow(prefix + "WAV 文件头过大");
  });

  it.each([
    ["no byte at all", []],
    ["a header cut inside a chunk id", [riff([mono16]).subarray(0, 38)]],
    ["a header without data chunk", [riff([mono16, chunk("LIST", [1, 2])])]],
  ])("finish refuses %s", (_name, pieces) => {
    const decoder = new WavStreamDecoder();
    for (const piece of pieces) expect(decoder.push(piece)).toBeUndefined();
    expect(() => decoder.finish()).toThrow(prefix + "音频流在头部或采样帧中途结束");
  });
});
