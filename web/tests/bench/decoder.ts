// Stream decoder speed against its floor: a bare loop turning the same PCM16 bytes into floats,
// in the same run. Also the cost of a streamed 60 s 48 kHz stereo page (Base64 pieces decoded
// and pushed as they would arrive) as a share of the page's real time.
// Run: cd web && npm run bench:decoder
import { decodeBase64 } from "../../src/speech/base64";
import { WavStreamDecoder } from "../../src/speech/wav-stream-decoder";

const rounds = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 15);
const seconds = 60;
const rate = 48_000;
const channels = 2;
const frames = seconds * rate;

function wavHeader(dataSize: number): Uint8Array {
  const header = new DataView(new ArrayBuffer(44));
  const text = (at: number, s: string) => [...s].forEach((ch, i) => header.setUint8(at + i, ch.charCodeAt(0)));
  text(0, "RIFF");
  header.setUint32(4, 0xffffffff, true);
  text(8, "WAVE");
  text(12, "fmt ");
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);
  header.setUint16(22, channels, true);
  header.setUint32(24, rate, true);
  header.setUint32(28, rate * channels * 2, true);
  header.setUint16(32, channels * 2, true);
  header.setUint16(34, 16, true);
  text(36, "data");
  header.setUint32(40, dataSize, true);
  return new Uint8Array(header.buffer);
}

const pcm = new Uint8Array(frames * channels * 2);
{
  const samples = new Int16Array(pcm.buffer);
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(Math.sin(i / 37) * 20_000);
}
const stream = new Uint8Array(44 + pcm.length);
stream.set(wavHeader(0xffffffff));
stream.set(pcm, 44);

// Pieces of about 100 ms of audio, cut off the frame grid as a service would.
const pieceSize = (rate / 10) * channels * 2 + 3;
const pieces: Uint8Array[] = [];
for (let at = 0; at < stream.length; at += pieceSize) pieces.push(stream.subarray(at, at + pieceSize));
const base64Pieces = pieces.map((piece) => Buffer.from(piece).toString("base64"));

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(run: () => number): { ms: number; check: number } {
  const t0 = performance.now();
  const check = run();
  return { ms: performance.now() - t0, check };
}

// The floor: one loop over the raw samples, no framing, no channels.
function bareLoop(): number {
  const samples = new Int16Array(pcm.buffer, 0, pcm.length / 2);
  const out = new Float32Array(samples.length);
  for (let i = 0; i < samples.length; i++) out[i] = samples[i] / 32768;
  return out[out.length - 1];
}

function decoderPieces(): number {
  const decoder = new WavStreamDecoder();
  let last = 0;
  for (const piece of pieces) {
    const block = decoder.push(piece);
    if (block) last = block.channels[1][block.channels[1].length - 1];
  }
  decoder.finish();
  return last;
}

function fromBase64(): number {
  const decoder = new WavStreamDecoder();
  let last = 0;
  for (const text of base64Pieces) {
    const block = decoder.push(decodeBase64(text));
    if (block) last = block.channels[0][0];
  }
  return last;
}

const bare: number[] = [];
const decoded: number[] = [];
const withBase64: number[] = [];
for (let round = 0; round < rounds; round++) {
  bare.push(time(bareLoop).ms);
  decoded.push(time(decoderPieces).ms);
  withBase64.push(time(fromBase64).ms);
}

const mb = pcm.length / 1e6;
const bareMs = median(bare);
const decodedMs = median(decoded);
const base64Ms = median(withBase64);
console.log(`${seconds} s of 48 kHz stereo PCM16 (${mb.toFixed(1)} MB) in ${pieces.length} pieces, median of ${rounds} rounds`);
console.log(`  bare PCM16 loop (floor):       ${bareMs.toFixed(2)} ms  ${(mb / (bareMs / 1000)).toFixed(0)} MB/s`);
console.log(
  `  WavStreamDecoder, pieces:      ${decodedMs.toFixed(2)} ms  ${(mb / (decodedMs / 1000)).toFixed(0)} MB/s  ` +
    `= ${(bareMs / decodedMs).toFixed(2)}x the floor (target at least 0.5x)`,
);
console.log(
  `  Base64 + decoder, per page:    ${base64Ms.toFixed(2)} ms  = ${((100 * base64Ms) / (seconds * 1000)).toFixed(3)} % ` +
    `of the page's ${seconds} s (target under 5 %)`,
);
