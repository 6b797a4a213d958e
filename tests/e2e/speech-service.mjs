// A speech service on loopback for the real program: "chat/completions" answers with an event
// stream of audio deltas, each written at a planned moment, and notes when each was written.

import { createServer } from "node:http";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";

// Timing across the service and the page. Each side's performance.now() counts from its own
// origin, and the page's is floored to whole milliseconds, so their sum with timeOrigin is not
// one clock to a fraction of a millisecond. Both sides do read the system's wall clock at the
// moment through Date.now(), in whole milliseconds: the moment a millisecond begins is known
// exactly on either side by waiting for Date.now() to change. So a timed service writes each
// event just after such an edge (the moment is the edge plus what its own monotonic clock counts
// since), and a timed page places the moment its handler starts by counting the turns of a spin
// to the next edge against the turns of the whole millisecond after it.

// Waits for the next millisecond of the wall clock; its value and the monotonic time at its start.
function nextMillisecond() {
  const start = Date.now();
  let ms;
  while ((ms = Date.now()) === start);
  return { ms, at: performance.now() };
}

// `deltas`: the Base64 texts to stream; `gapMs`: pause before each delta after the first;
// `timed`: each event's sentAt on the wall clock, as above (else no times are noted).
export async function startSpeechService({ deltas, gapMs = 0, firstDelayMs = 0, timed = false }) {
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
        const text = `data: ${JSON.stringify({ choices: [{ delta: { audio: { data: deltas[i] } } }] })}\n\n`;
        if (timed) {
          const edge = nextMillisecond();
          record.sentAt.push(edge.ms + (performance.now() - edge.at));
        }
        res.write(text);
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
// resolves with its messages; `timed`: with the wall-clock moment its handler began for each one
// (receivedAt), as above. The spin after each message holds the page for up to 2 ms.
export function runJobScript(url, connectionId, { timed = false } = {}) {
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
    const turnsToNextMillisecond = () => {
      const start = Date.now();
      let turns = 0;
      while (Date.now() === start) turns++;
      return turns;
    };
    // Turns of a whole millisecond: the median, as a spin the system interrupts counts fewer.
    const wholes = [];
    const ends = [];
    if (${timed}) for (let i = 0; i < 40; i++) wholes.push(turnsToNextMillisecond());
    wholes.splice(0, 20);  // while the spin was being compiled
    const id = ipc.registerChannel((m) => {
      if (${timed}) {
        const left = turnsToNextMillisecond();
        ends.push({ edge: Date.now(), left });
        wholes.push(turnsToNextMillisecond());
      }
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
    const turns = wholes.sort((a, b) => a - b)[wholes.length >> 1];
    for (const { edge, left } of ends) receivedAt.push(edge - left / turns);
    return { answer, messages, receivedAt, closingKeys };`;
}
