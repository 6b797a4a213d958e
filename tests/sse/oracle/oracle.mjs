// Reads {"streams": [[chunk, ...], ...]} (each chunk Base64) from the file named on the command
// line and prints, per stream, the events an independent parser dispatches: [{event, data}].
import { readFileSync } from 'node:fs';
import { createParser } from 'eventsource-parser';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const decoder = () => new TextDecoder('utf-8', { fatal: true });
const out = input.streams.map((chunks) => {
  const events = [];
  const parser = createParser({
    onEvent: (e) => events.push({ event: e.event ?? '', data: e.data }),
  });
  const text = decoder();
  for (const chunk of chunks) parser.feed(text.decode(Buffer.from(chunk, 'base64'), { stream: true }));
  parser.feed(text.decode());
  return events;
});
process.stdout.write(JSON.stringify(out));
