// The node baseline for the event-stream reader: eventsource-parser (the differential test's
// oracle, installed under tests/sse/oracle) with JSON.parse and the handlers' lookup, over the
// bytes of each stream file named on the command line, fed in 16 KiB pieces through a streaming
// TextDecoder as a fetch body would be. Prints one JSON line per file: {"file", "bytes",
// "iterations", "cpuSeconds" and "wallSeconds" (mean per pass), "gbps" (bytes per CPU second, as
// Google Benchmark counts them, so that a busy machine slows both sides alike)}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/sse/oracle/package.json', import.meta.url));
const { createParser } = require('eventsource-parser');

const PIECE = 16 * 1024;
const MIN_SECONDS = 2;
const MIN_ITERATIONS = 3;

function pass(bytes) {
  let seen = 0;
  const parser = createParser({
    onEvent: (event) => {
      if (event.data === '[DONE]') return;
      const value = JSON.parse(event.data);
      const delta = value?.choices?.[0]?.delta;
      const text = delta?.audio?.data ?? delta?.content;
      if (typeof text === 'string') seen += text.length;
    },
  });
  const decoder = new TextDecoder('utf-8');
  for (let at = 0; at < bytes.length; at += PIECE) {
    parser.feed(decoder.decode(bytes.subarray(at, at + PIECE), { stream: true }));
  }
  parser.feed(decoder.decode());
  return seen;
}

for (const file of process.argv.slice(2)) {
  const bytes = readFileSync(file);
  pass(bytes); // warm-up
  let iterations = 0;
  let sink = 0;
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  let wall = 0;
  while (iterations < MIN_ITERATIONS || wall < MIN_SECONDS) {
    sink += pass(bytes);
    iterations += 1;
    wall = Number(process.hrtime.bigint() - start) / 1e9;
  }
  const cpu = process.cpuUsage(cpuStart);
  const cpuSeconds = (cpu.user + cpu.system) / 1e6 / iterations;
  if (sink === 0) throw new Error(`no deltas found in ${file}`);
  console.log(
    JSON.stringify({
      file,
      bytes: bytes.length,
      iterations,
      cpuSeconds,
      wallSeconds: wall / iterations,
      gbps: bytes.length / cpuSeconds / 1e9,
    }),
  );
}
