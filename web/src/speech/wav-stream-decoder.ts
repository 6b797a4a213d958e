// Streamed speech audio arrives as byte pieces cut anywhere: a WAV file, or raw 16-bit PCM. The
// decoder keeps only what it cannot use yet (an unfinished header, the start of a frame) and
// turns every complete frame into floats at once, so playback can start with the first frame.

export interface AudioFormat {
  channels: number;
  sampleRate: number;
  bits: number;
  floating: boolean;
}

export interface DecodedBlock {
  channels: Float32Array[];
  sampleRate: number;
}

export interface RawSettings {
  sampleRate: number;
  channels: number;
}

export const decodeFailurePrefix = "音频解码失败 · ";

export const decodeReasons = {
  noHeader: "缺少 WAV 文件头；若服务发送裸 PCM，请在连接中选择 PCM16 并配置采样率",
  noFmt: "WAV 缺少 fmt 分块",
  headerTooLarge: "WAV 文件头过大",
  fmtIncomplete: "WAV fmt 分块不完整",
  unsupportedEncoding: "WAV 使用了不支持的编码",
  badFormat: "采样率、声道或采样格式无效",
  badAlignment: "WAV 帧对齐无效",
  truncated: "音频流在头部或采样帧中途结束",
} as const;

/** A failure of the stream decoder; its message already carries the decoding prefix. */
export class AudioDecodeError extends Error {
  constructor(reason: string) {
    super(decodeFailurePrefix + reason);
  }
}

const headerLimit = 65_536;
const unknownSize = [0, 0xffffffff];
const empty = new Uint8Array(0);
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export function checkAudioFormat(format: AudioFormat): void {
  const { channels, sampleRate, bits, floating } = format;
  const channelsOk = Number.isInteger(channels) && channels >= 1 && channels <= 8;
  const rateOk = Number.isInteger(sampleRate) && sampleRate >= 8_000 && sampleRate <= 192_000;
  const bitsOk = floating ? bits === 32 : bits === 8 || bits === 16 || bits === 24 || bits === 32;
  if (!channelsOk || !rateOk || !bitsOk) throw new AudioDecodeError(decodeReasons.badFormat);
}

function ascii(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

export class WavStreamDecoder {
  private pending: Uint8Array = empty;
  private format: AudioFormat | undefined;
  private remaining = Infinity;
  private headerOffset = 12;
  private wavFormat: AudioFormat | undefined;

  constructor(raw?: RawSettings) {
    if (raw) {
      this.format = { channels: raw.channels, sampleRate: raw.sampleRate, bits: 16, floating: false };
      checkAudioFormat(this.format);
    }
  }

  push(piece: Uint8Array): DecodedBlock | undefined {
    let buffer = piece;
    if (this.pending.length > 0) {
      buffer = new Uint8Array(this.pending.length + piece.length);
      buffer.set(this.pending);
      buffer.set(piece, this.pending.length);
    }
    this.pending = empty;
    if (this.format === undefined) {
      const dataStart = this.readHeader(buffer);
      if (dataStart === undefined) {
        if (buffer.length > headerLimit) throw new AudioDecodeError(decodeReasons.headerTooLarge);
        // The piece may be the caller's own array; keep a copy of what is held back.
        this.pending = buffer === piece ? piece.slice() : buffer;
        return undefined;
      }
      buffer = buffer.subarray(dataStart);
    }
    const format = this.format!;
    const frameSize = (format.bits / 8) * format.channels;
    const usable = Math.min(this.remaining, buffer.length);
    const frames = Math.floor(usable / frameSize);
    const used = frames * frameSize;
    this.remaining -= used;
    if (usable > used) this.pending = buffer.slice(used, usable);
    if (frames === 0) return undefined;
    return { channels: convert(buffer, frames, format), sampleRate: format.sampleRate };
  }

  finish(): void {
    const cutShort = Number.isFinite(this.remaining) && this.remaining !== 0;
    if (this.format === undefined || this.pending.length > 0 || cutShort) {
      throw new AudioDecodeError(decodeReasons.truncated);
    }
  }

  /** The offset at which the sample data begins, or undefined while more bytes are needed. */
  readHeader(buffer: Uint8Array): number | undefined {
    if (buffer.length < 12) return undefined;
    if (ascii(buffer, 0) !== "RIFF" || ascii(buffer, 8) !== "WAVE") throw new AudioDecodeError(decodeReasons.noHeader);
    const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    while (this.headerOffset + 8 <= buffer.length) {
      const at = this.headerOffset;
      const id = ascii(buffer, at);
      const size = view.getUint32(at + 4, true);
      if (id === "data") {
        if (this.wavFormat === undefined) throw new AudioDecodeError(decodeReasons.noFmt);
        this.format = this.wavFormat;
        this.remaining = unknownSize.includes(size) ? Infinity : size;
        return at + 8;
      }
      const next = at + 8 + size + (size % 2);
      if (next > headerLimit) throw new AudioDecodeError(decodeReasons.headerTooLarge);
      if (buffer.length < next) return undefined;
      if (id === "fmt ") this.wavFormat = readFmt(view, at, size);
      this.headerOffset = next;
    }
    return undefined;
  }
}

function readFmt(view: DataView, at: number, size: number): AudioFormat {
  if (size < 16) throw new AudioDecodeError(decodeReasons.fmtIncomplete);
  let tag = view.getUint16(at + 8, true);
  if (tag === 0xfffe && size >= 40) tag = view.getUint16(at + 32, true);
  if (tag !== 1 && tag !== 3) throw new AudioDecodeError(decodeReasons.unsupportedEncoding);
  const format: AudioFormat = {
    channels: view.getUint16(at + 10, true),
    sampleRate: view.getUint32(at + 12, true),
    bits: view.getUint16(at + 22, true),
    floating: tag === 3,
  };
  checkAudioFormat(format);
  if (view.getUint16(at + 20, true) !== (format.channels * format.bits) / 8) {
    throw new AudioDecodeError(decodeReasons.badAlignment);
  }
  return format;
}

// Integer samples are in range by construction; only float data needs NaN and clamping checks.
function convert(data: Uint8Array, frames: number, format: AudioFormat): Float32Array[] {
  const { channels, bits, floating } = format;
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  if (bits === 16 && littleEndian) {
    const aligned = data.byteOffset % 2 === 0 ? data : data.slice(0, frames * channels * 2);
    const samples = new Int16Array(aligned.buffer, aligned.byteOffset, frames * channels);
    if (channels === 1) {
      const mono = out[0];
      for (let f = 0; f < frames; f++) mono[f] = samples[f] / 32768;
    } else {
      for (let c = 0; c < channels; c++) {
        const target = out[c];
        for (let f = 0, i = c; f < frames; f++, i += channels) target[f] = samples[i] / 32768;
      }
    }
    return out;
  }
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const step = bits / 8;
  for (let c = 0; c < channels; c++) {
    const target = out[c];
    let at = c * step;
    const stride = channels * step;
    for (let f = 0; f < frames; f++, at += stride) {
      let value: number;
      if (floating) {
        value = view.getFloat32(at, true);
        value = Number.isFinite(value) ? Math.min(1, Math.max(-1, value)) : 0;
      } else if (bits === 8) {
        value = (data[at] - 128) / 128;
      } else if (bits === 16) {
        value = view.getInt16(at, true) / 32768;
      } else if (bits === 24) {
        value = (((data[at + 2] << 24) | (data[at + 1] << 16) | (data[at] << 8)) >> 8) / 8388608;
      } else {
        value = view.getInt32(at, true) / 2147483648;
      }
      target[f] = value;
    }
  }
  return out;
}
