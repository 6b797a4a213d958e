// Decodes a whole MP3 file in runs of frames with the platform's file decoder, so playback can
// start after a short first run instead of after the whole file. The runs join sample for sample
// as the whole file's decoding would give them:
// - the first run carries the file's head (tags, info frame), so the platform trims the encoder
//   and decoder delay from it exactly as it would from the whole file;
// - every later run starts some frames early, since a frame's data may sit in earlier frames
//   (the bit reservoir) and its output overlaps the previous frame's; those lead frames' output
//   is dropped, and what is left starts exactly where the previous run ended;
// - the last run loses the end padding the platform would have trimmed from the whole file.
// Whenever a run's decoding fails or its length is not what this expects, the rest comes from
// one decoding of the whole file.
import type { Mp3Frames } from "./mp3-frames";

export interface DecodedAudio {
  readonly length: number;
  readonly sampleRate: number;
  readonly numberOfChannels: number;
}

export interface Mp3Run {
  /** Kept frames [from, to), decoded after `lead` frames before them. */
  from: number;
  to: number;
  lead: number;
}

const firstSeconds = 0.5;
const longestSeconds = 8;

/** The runs: about half a second first, then doubling up to eight seconds. */
export function mp3Runs(frames: Mp3Frames): Mp3Run[] {
  const count = frames.offsets.length - 1;
  const frameSeconds = frames.samplesPerFrame / frames.sampleRate;
  // Two more than the first half second, for the delay the platform trims from the start.
  let size = Math.ceil(firstSeconds / frameSeconds) + 2;
  const longest = Math.floor(longestSeconds / frameSeconds);
  const runs: Mp3Run[] = [];
  for (let from = 0; from < count; ) {
    const to = Math.min(count, from + size);
    runs.push({ from, to, lead: Math.min(from, frames.reach + 2) });
    from = to;
    size = Math.min(longest, size * 2);
  }
  return runs;
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * Decodes `file` run by run, handing each run's new samples to `emit` (buffer, first sample,
 * sample count) in order as soon as that run is decoded; the next run is decoding meanwhile.
 * `decode` gets bytes it may take over. Resolves once everything is emitted.
 */
export async function decodeMp3InRuns<B extends DecodedAudio>(
  file: Uint8Array,
  frames: Mp3Frames,
  decode: (bytes: Uint8Array) => Promise<B>,
  emit: (buffer: B, from: number, length: number) => void,
  stopped: () => boolean,
): Promise<void> {
  const runs = mp3Runs(frames);
  if (runs.length === 1) {
    const whole = await decode(file.slice());
    if (!stopped()) emit(whole, 0, whole.length);
    return;
  }
  const { offsets, samplesPerFrame: spf } = frames;
  const bytesOf = (run: Mp3Run) =>
    run.from === 0
      ? concat(file.subarray(0, frames.head), file.subarray(offsets[0], offsets[run.to]))
      : file.slice(offsets[run.from - run.lead], offsets[run.to]);

  let emitted = 0;
  const rest = async () => {
    const whole = await decode(file.slice());
    if (!stopped() && whole.length > emitted) emit(whole, emitted, whole.length - emitted);
  };
  let trimmed = 0;
  let channels = 0;
  let next: Promise<B> | undefined = decode(bytesOf(runs[0]));
  for (let i = 0; i < runs.length; i++) {
    if (stopped()) return;
    const run = runs[i];
    const current = next!;
    next = i + 1 < runs.length ? decode(bytesOf(runs[i + 1])) : undefined;
    // Left unawaited when this one fails or the player stops.
    next?.catch(() => {});
    let buffer: B;
    try {
      buffer = await current;
    } catch {
      // A platform may refuse a run that the whole file decodes.
      if (!stopped()) await rest();
      return;
    }
    if (stopped()) return;
    const kept = (run.to - run.from) * spf;
    const expected = i === 0 ? buffer.length : (run.lead + run.to - run.from) * spf;
    if (i === 0) {
      trimmed = kept - buffer.length;
      channels = buffer.numberOfChannels;
    }
    if (
      buffer.length !== expected ||
      trimmed < 0 ||
      trimmed >= kept ||
      buffer.sampleRate !== frames.sampleRate ||
      buffer.numberOfChannels !== channels
    ) {
      await rest();
      return;
    }
    if (i === 0) {
      emit(buffer, 0, buffer.length);
      emitted = buffer.length;
      continue;
    }
    let length = kept;
    // The platform trims the padding less the decoder's delay when it trims the encoder's delay
    // plus the decoder's delay from the start.
    if (i === runs.length - 1 && frames.gapless && trimmed > frames.gapless.delay) {
      length -= Math.max(0, frames.gapless.padding - (trimmed - frames.gapless.delay));
    }
    if (length > 0) emit(buffer, run.lead * spf, Math.min(length, kept));
    emitted += Math.max(0, length);
  }
}
