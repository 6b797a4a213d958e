import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { AudioDecodeError, WavStreamDecoder, decodeFailurePrefix } from "../../src/speech/wav-stream-decoder";
import { buildWav, type WavLayout } from "./wav";

// What a whole stream gives: its samples per channel and rates, or the decoder's failure.
function outcome(pieces: Uint8Array[]) {
  const decoder = new WavStreamDecoder();
  const samples: number[][] = [];
  const rates = new Set<number>();
  try {
    for (const piece of pieces) {
      const block = decoder.push(piece);
      if (!block) continue;
      rates.add(block.sampleRate);
      block.channels.forEach((channel, c) => (samples[c] ??= []).push(...channel));
    }
    decoder.finish();
    return { samples, rates: [...rates] };
  } catch (error) {
    // Only the decoder's own failure, with its prefix, may come out.
    expect(error).toBeInstanceOf(AudioDecodeError);
    expect((error as Error).message.startsWith(decodeFailurePrefix)).toBe(true);
    return { failure: (error as Error).message };
  }
}

function cut(bytes: Uint8Array, points: number[]): Uint8Array[] {
  const sorted = [0, ...[...new Set(points)].sort((a, b) => a - b), bytes.length];
  return sorted.slice(1).map((end, i) => bytes.slice(sorted[i], end));
}

const chunkIds = ["LIST", "fact", "junk", "cue "];
const extraChunks = fc.array(fc.tuple(fc.constantFrom(...chunkIds), fc.nat(70)), { maxLength: 3 });

const common = {
  name: fc.constant("random"),
  extensible: fc.boolean(),
  before: extraChunks,
  after: extraChunks,
  dataSize: fc.constantFrom<WavLayout["dataSize"]>("exact", 0, 0xffffffff),
  frames: fc.nat(40),
};
const sampleFormat = fc.oneof(
  fc.record({ bits: fc.constantFrom(8, 16, 24, 32), floating: fc.constant(false) }),
  fc.record({ bits: fc.constant(32), floating: fc.constant(true) }),
);
// Mostly formats the decoder takes; the rest with fields drawn freely (rate, channels, bits).
const layouts: fc.Arbitrary<WavLayout> = fc.oneof(
  {
    weight: 3,
    arbitrary: fc
      .tuple(fc.record({ ...common, channels: fc.integer({ min: 1, max: 8 }), sampleRate: fc.integer({ min: 8_000, max: 192_000 }) }), sampleFormat)
      .map(([layout, format]) => ({ ...layout, ...format })),
  },
  {
    weight: 1,
    arbitrary: fc.record({
      ...common,
      channels: fc.integer({ min: 1, max: 12 }),
      bits: fc.constantFrom(8, 16, 24, 32),
      floating: fc.boolean(),
      sampleRate: fc.integer({ min: 0, max: 400_000 }),
    }),
  },
);

// A byte of the header (or of the first samples) overwritten.
const damage = fc.option(fc.tuple(fc.nat(200), fc.nat(255)), { freq: 3 });

describe("WavStreamDecoder on random headers", () => {
  it("gives the same samples or the same failure however the stream is cut", () => {
    fc.assert(
      fc.property(
        layouts,
        fc.nat(1_000),
        damage,
        fc.array(fc.nat(4_000), { maxLength: 30 }),
        (layout, seed, damaged, points) => {
          const built = buildWav(layout, seed);
          const bytes = built.bytes.slice();
          if (damaged && damaged[0] < bytes.length) bytes[damaged[0]] = damaged[1];
          const whole = outcome([bytes]);
          const pieces = outcome(cut(bytes, points.map((p) => p % (bytes.length + 1))));
          const byteByByte = outcome(Array.from(bytes, (b) => Uint8Array.of(b)));
          expect(pieces).toEqual(whole);
          expect(byteByByte).toEqual(whole);

          const valid =
            !damaged &&
            layout.channels >= 1 &&
            layout.channels <= 8 &&
            layout.sampleRate! >= 8_000 &&
            layout.sampleRate! <= 192_000 &&
            (!layout.floating || layout.bits === 32);
          // A float format of other than 32 bits, like any broken field, is refused instead.
          if (valid && layout.frames! > 0) {
            expect(whole).toEqual({ samples: built.samples, rates: [layout.sampleRate] });
          }
        },
      ),
      { numRuns: 300 },
    );
  });
});
