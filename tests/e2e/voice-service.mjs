// A speech service on loopback that speaks real synthesised audio, made at request time with
// espeak-ng, sox and lame: "audio/speech" answers one whole MP3 or WAV file, "chat/completions"
// streams Base64 pieces of a WAV stream (data size 0xFFFFFFFF) or of raw PCM16 as server-sent
// events. Answers are paced like a real service: the first audio after `firstDelayMs`, then
// pieces of `pieceMs` of audio `speed` times faster than real time.

import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { performance } from "node:perf_hooks";
import { setTimeout as wait } from "node:timers/promises";

// A wait of an answer under way never keeps the test process alive on its own: once the server
// is closed, an answer held back for minutes must not hold the process until it is due.
const sleep = (ms) => wait(ms, undefined, { ref: false });

// Wall-clock milliseconds, comparable with the page's performance.timeOrigin + performance.now().
export const now = () => performance.timeOrigin + performance.now();

const cache = new Map();

// Raw little-endian PCM16 of the spoken text, optionally followed by `padSeconds` of silence.
export function speak(text, { rate = 24000, channels = 1, padSeconds = 0 } = {}) {
  const key = JSON.stringify([text, rate, channels, padSeconds]);
  if (!cache.has(key)) {
    const wav = execFileSync("espeak-ng", ["-v", "cmn", "-s", "190", "--stdout", text], { maxBuffer: 1 << 28 });
    const args = ["-q", "-t", "wav", "-", "-t", "raw", "-r", String(rate), "-c", String(channels), "-b", "16", "-e", "signed-integer", "-L", "-"];
    if (padSeconds) args.push("pad", "0", String(padSeconds));
    cache.set(key, execFileSync("sox", args, { input: wav, maxBuffer: 1 << 28 }));
  }
  return cache.get(key);
}

export function wavHeader({ rate = 24000, channels = 1, dataSize = 0xffffffff } = {}) {
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(dataSize === 0xffffffff ? 0xffffffff : 36 + dataSize, 4);
  header.write("WAVE", 8, "ascii");
  header.write("fmt ", 12, "ascii");
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36, "ascii");
  header.writeUInt32LE(dataSize, 40);
  return header;
}

// One whole file of the text in the format asked for.
export function audioFile(text, format, options = {}) {
  const pcm = speak(text, options);
  const wav = Buffer.concat([wavHeader({ ...options, dataSize: pcm.length }), pcm]);
  if (format === "wav") return wav;
  return execFileSync("lame", ["--quiet", "-b", String(options.bitrate ?? 64), "-", "-"], { input: wav, maxBuffer: 1 << 28 });
}

/**
 * Options: firstDelayMs, speed, pieceMs, rate, channels, padSeconds (silence after each text, or
 * a function of the text giving it),
 * failWhen(text) → an error event after the first two pieces, stallMs/stallAfter (one pause in
 * the stream after that many pieces).
 */
export async function startVoiceService(options = {}) {
  const { firstDelayMs = 300, speed = 4, pieceMs = 100, rate = 24000, channels = 1 } = options;
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const json = JSON.parse(body || "{}");
      const record = {
        path: req.url,
        authorization: req.headers.authorization,
        json,
        receivedAt: now(),
        pieces: [],
        closedEarly: false,
        finished: false,
      };
      requests.push(record);
      res.on("close", () => {
        if (!res.writableFinished) record.closedEarly = true;
      });
      res.socket.setNoDelay(true);
      const text = json.input ?? json.messages?.at(-1)?.content ?? "";
      const pad = typeof options.padSeconds === "function" ? options.padSeconds(text) : options.padSeconds;
      const audioOptions = { rate, channels, padSeconds: pad ?? 0, bitrate: options.bitrate };
      if (req.url.endsWith("/audio/speech")) {
        const file = audioFile(text, json.response_format, audioOptions);
        await sleep(firstDelayMs);
        if (res.destroyed) return;
        res.writeHead(200, { "content-type": json.response_format === "wav" ? "audio/wav" : "audio/mpeg" });
        record.pieces.push(now());
        res.end(file);
        record.finished = true;
        return;
      }
      const pcm = speak(text, audioOptions);
      const stream = json.audio?.format === "pcm16" ? pcm : Buffer.concat([wavHeader(audioOptions), pcm]);
      // Cut off the frame grid, as services do, so frames straddle pieces.
      const size = Math.round((rate * channels * 2 * pieceMs) / 1000) + 3;
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      await sleep(firstDelayMs);
      for (let at = 0, index = 0; at < stream.length; at += size, index++) {
        if (res.destroyed) return;
        if (index > 0) await sleep(pieceMs / speed);
        if (options.stallAfter === index && options.stallMs) await sleep(options.stallMs);
        if (index === 2 && options.failWhen?.(text)) {
          res.end(`data: ${JSON.stringify({ error: { code: "server_error", message: "synthesis backend failed" } })}\n\n`);
          record.finished = true;
          return;
        }
        const event = { choices: [{ delta: { audio: { data: stream.subarray(at, at + size).toString("base64") } } }] };
        record.pieces.push(now());
        res.write(`data: ${JSON.stringify(event)}\n\n`);
      }
      res.end("data: [DONE]\n\n");
      record.finished = true;
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
