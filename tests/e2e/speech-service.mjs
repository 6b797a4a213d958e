// A speech service on loopback for the real program: "chat/completions" answers with an event
// stream of audio deltas, each written at a planned moment, and notes when each was written.

import { createServer } from "node:http";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";

// Wall-clock milliseconds with sub-millisecond precision, comparable with the page's
// performance.timeOrigin + performance.now().
export const now = () => performance.timeOrigin + performance.now();

// `deltas`: the Base64 texts to stream; `gapMs`: pause before each delta after the first.
export async function startSpeechService({ deltas, gapMs = 0, firstDelayMs = 0 }) {
  const streams = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const record = { path: req.url, body, authorization: req.headers.authorization, sentAt: [] };
      streams.push(record);
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.socket.setNoDelay(true);
      if (firstDelayMs) await sleep(firstDelayMs);
      for (let i = 0; i < deltas.length; i++) {
        if (i > 0 && gapMs) await sleep(gapMs);
        const event = { choices: [{ delta: { audio: { data: deltas[i] } } }] };
        record.sentAt.push(now());
        res.write(`data: ${JSON.stringify(event)}\n\n`);
      }
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1`,
    streams,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// 8 KiB of Base64 text per delta, different for every index.
export function makeDeltas(count, bytes = 8192) {
  const deltas = [];
  for (let i = 0; i < count; i++) {
    const raw = Buffer.alloc((bytes / 4) * 3, i % 251);
    raw.writeUInt32BE(i, 0);
    deltas.push(raw.toString("base64"));
  }
  return deltas;
}

// Page script: saves a TTS connection to `url` with a key, then runs one speech job and
// resolves with its messages and the page's receive time of each one.
export function runJobScript(url, connectionId) {
  return `
    const ipc = window.__shellIpc;
    await ipc.invoke("save_workspace", { workspace: { connections: [{ id: ${JSON.stringify(connectionId)},
      url: ${JSON.stringify(url)}, model: "tts-stream", type: "TTS", protocol: "chat-audio-output",
      voice: "alloy" }] } });
    await ipc.invoke("save_credential", { id: ${JSON.stringify(connectionId)}, secret: "sk-e2e" });
    const messages = [];
    const receivedAt = [];
    let closed;
    let closingKeys;
    const finished = new Promise((resolve) => (closed = resolve));
    const id = ipc.registerChannel((m) => {
      receivedAt.push(performance.timeOrigin + performance.now());
      messages.push(m);
      if (m.kind !== "audio") {
        closingKeys = Object.keys(m);  // as the page sees them; the driver's reply may reorder
        closed();
      }
    });
    const answer = await ipc.invoke("start_speech", { connectionId: ${JSON.stringify(connectionId)},
      requestId: crypto.randomUUID(), text: "第一页的台词。", voice: "", events: { __shellChannel: id } });
    await Promise.race([finished, new Promise((r) => setTimeout(r, 60000))]);
    ipc.unregisterChannel(id);
    return { answer, messages, receivedAt, closingKeys };`;
}
