// WAV streams built at test time, with the samples they hold worked out independently of the
// decoder: integers are drawn first, written little-endian, and scaled by their full range.

export interface WavLayout {
  name: string;
  channels: number;
  sampleRate?: number;
  bits: number;
  floating?: boolean;
  extensible?: boolean;
  /** Chunks around "fmt ": [id, body length] placed before it, and after it before "data". */
  before?: [string, number][];
  after?: [string, number][];
  /** The data chunk's size field: the true size (default), or 0 / 0xFFFFFFFF for unknown. */
  dataSize?: "exact" | 0 | 0xffffffff;
  frames?: number;
}

export interface BuiltWav {
  bytes: Uint8Array;
  samples: number[][];
}

// Small deterministic generator so every run builds the same files.
export function generator(seed: number) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 2 ** 32;
  };
}

const text = (s: string) => Array.from(s, (ch) => ch.charCodeAt(0));

function u16(n: number) {
  return [n & 0xff, (n >> 8) & 0xff];
}

function u32(n: number) {
  return [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
}

export function chunk(id: string, body: number[]): number[] {
  return [...text(id), ...u32(body.length), ...body, ...(body.length % 2 ? [0] : [])];
}

export function fmtBody(layout: Pick<WavLayout, "channels" | "bits" | "floating" | "extensible" | "sampleRate">): number[] {
  const rate = layout.sampleRate ?? 24_000;
  const align = (layout.channels * layout.bits) / 8;
  const tag = layout.floating ? 3 : 1;
  const base = [...u16(layout.extensible ? 0xfffe : tag), ...u16(layout.channels), ...u32(rate), ...u32(rate * align), ...u16(align), ...u16(layout.bits)];
  if (!layout.extensible) return base;
  // cbSize, valid bits, channel mask, then the sub-format id whose first two bytes are the tag.
  return [...base, ...u16(22), ...u16(layout.bits), ...u32(0), ...u16(tag), 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71];
}

export function riff(chunks: number[][]): Uint8Array {
  const body = chunks.flat();
  return Uint8Array.from([...text("RIFF"), ...u32(4 + body.length), ...text("WAVE"), ...body]);
}

function sampleBytes(value: number, bits: number, floating: boolean): number[] {
  if (floating) return Array.from(new Uint8Array(new Float32Array([value]).buffer));
  if (bits === 8) return [value + 128];
  const out: number[] = [];
  for (let i = 0; i < bits / 8; i++) out.push(Number((BigInt(value) >> BigInt(8 * i)) & 0xffn));
  return out;
}

export function buildWav(layout: WavLayout, seed = 7): BuiltWav {
  const random = generator(seed);
  const frames = layout.frames ?? 23;
  const floating = layout.floating ?? false;
  const scale = 2 ** (layout.bits - 1);
  const samples: number[][] = Array.from({ length: layout.channels }, () => []);
  const data: number[] = [];
  for (let f = 0; f < frames; f++) {
    for (let c = 0; c < layout.channels; c++) {
      let value: number;
      if (floating) {
        value = Math.fround(random() * 2 - 1);
        samples[c].push(value);
      } else {
        value = Math.floor(random() * 2 * scale) - scale;
        samples[c].push(Math.fround(value / scale));
      }
      data.push(...sampleBytes(value, layout.bits, floating));
    }
  }
  const size = layout.dataSize === undefined || layout.dataSize === "exact" ? data.length : layout.dataSize;
  const filler = ([id, length]: [string, number]) => chunk(id, Array.from({ length }, (_, i) => (i * 37) & 0xff));
  const dataChunk = [...text("data"), ...u32(size), ...data];
  const bytes = riff([...(layout.before ?? []).map(filler), chunk("fmt ", fmtBody(layout)), ...(layout.after ?? []).map(filler), dataChunk]);
  return { bytes, samples };
}
