// The frame grid of an MPEG audio Layer III file, so a whole file can be decoded in runs of
// frames: a short first run to start playing at once, the rest while it plays.

export interface Mp3Frames {
  /** Byte offset of each audio frame, then the end of the last one. */
  offsets: number[];
  /** Bytes before the first audio frame: a leading tag and the frame holding the stream info. */
  head: number;
  sampleRate: number;
  samplesPerFrame: number;
  /** How many frames back a frame's data may reach (the bit reservoir). */
  reach: number;
  /** The encoder's delay and padding in samples, when the info frame records them. */
  gapless?: { delay: number; padding: number };
}

const bitrates = {
  // kbit/s by index, Layer III.
  v1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  v2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
};
const sampleRates = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

interface Header {
  version: 3 | 2 | 0;
  sampleRate: number;
  length: number;
  mono: boolean;
  crc: number;
}

function header(bytes: Uint8Array, at: number): Header | null {
  if (at + 4 > bytes.length || bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (bytes[at + 1] >> 3) & 3;
  const layer = (bytes[at + 1] >> 1) & 3;
  const bitrateIndex = bytes[at + 2] >> 4;
  const rateIndex = (bytes[at + 2] >> 2) & 3;
  if (version === 1 || layer !== 1 || bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const v = version as 3 | 2 | 0;
  const sampleRate = sampleRates[v][rateIndex];
  const bitrate = (v === 3 ? bitrates.v1 : bitrates.v2)[bitrateIndex] * 1000;
  const padding = (bytes[at + 2] >> 1) & 1;
  const length = Math.floor(((v === 3 ? 144 : 72) * bitrate) / sampleRate) + padding;
  const crc = bytes[at + 1] & 1 ? 0 : 2;
  return { version: v, sampleRate, length, mono: bytes[at + 3] >> 6 === 3, crc };
}

function text(bytes: Uint8Array, at: number, length: number) {
  return String.fromCharCode(...bytes.subarray(at, at + length));
}

/** A leading ID3v2 tag's length, with its footer; 0 without one. */
function id3Length(bytes: Uint8Array): number {
  if (bytes.length < 10 || text(bytes, 0, 3) !== "ID3") return 0;
  const size = ((bytes[6] & 0x7f) << 21) | ((bytes[7] & 0x7f) << 14) | ((bytes[8] & 0x7f) << 7) | (bytes[9] & 0x7f);
  return 10 + size + (bytes[5] & 0x10 ? 10 : 0);
}

/**
 * Whether the frame at `at` carries the stream's info (frame count, gapless data) rather than
 * audio, and the encoder delay and padding it records.
 */
function infoFrame(bytes: Uint8Array, at: number, h: Header) {
  const side = h.version === 3 ? (h.mono ? 17 : 32) : h.mono ? 9 : 17;
  const xing = at + 4 + h.crc + side;
  const tag = text(bytes, xing, 4);
  if (tag !== "Xing" && tag !== "Info") return { info: text(bytes, at + 36, 4) === "VBRI" };
  // Optional fields by flag: frames, bytes, table of contents, quality; then the encoder's tag,
  // whose delay and padding are two 12-bit numbers 21 bytes in.
  const flags = bytes[xing + 7];
  const lame = xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
  if (lame + 24 > at + h.length || !/^(LAME|Lavc|Lavf)/.test(text(bytes, lame, 4))) return { info: true };
  const d = lame + 21;
  return { info: true, gapless: { delay: (bytes[d] << 4) | (bytes[d + 1] >> 4), padding: ((bytes[d + 1] & 15) << 8) | bytes[d + 2] } };
}

/**
 * The file's frames, or null for anything that is not a plain Layer III stream: the caller then
 * decodes the file whole. Allows a leading ID3v2 tag and a short trailer (ID3v1, APE, junk).
 */
export function mp3Frames(bytes: Uint8Array): Mp3Frames | null {
  let at = id3Length(bytes);
  const first = header(bytes, at);
  if (!first) return null;
  const { info, gapless } = infoFrame(bytes, at, first);
  if (info) at += first.length;
  const head = at;
  const offsets: number[] = [];
  let smallest = Infinity;
  for (;;) {
    const h = header(bytes, at);
    if (!h || h.sampleRate !== first.sampleRate || h.version !== first.version || at + h.length > bytes.length) break;
    offsets.push(at);
    smallest = Math.min(smallest, h.length);
    at += h.length;
  }
  const rest = bytes.length - at;
  const trailer = rest < 1024 || ["TAG", "APE", "LYR"].includes(text(bytes, at, 3));
  if (offsets.length === 0 || !trailer) return null;
  offsets.push(at);
  // main_data_begin reaches at most 511 bytes back (255 for the lower sample rates).
  const reservoir = first.version === 3 ? 511 : 255;
  return {
    offsets,
    head,
    sampleRate: first.sampleRate,
    samplesPerFrame: first.version === 3 ? 1152 : 576,
    reach: Math.ceil(reservoir / Math.max(1, smallest - 4)),
    gapless,
  };
}
