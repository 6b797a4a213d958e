// A check of a deck's FlateDecode streams, run on the bytes as they are read for pdf.js. pdf.js
// keeps all of a stream's decoded bytes while it reads the stream, and decodes it in one go that
// nothing can interrupt but ending its worker: a few KB inflating through stacked filters to
// gigabytes would take the web process's memory with them before any time bound ran out.

// The most one stream may inflate to: far above any page's content, font or picture in a real
// deck (an 8K RGB picture is 100 MiB), far below what takes the web process down.
export const streamInflateLimit = 256 << 20;

// Deflate emits at most 258 bytes for 2 bits (1032 to 1), plus a block's last length.
const inflateRatio = 1032;
const inflateSlack = 258;

export class InflateBoundError extends Error {
  constructor() {
    super("a stream inflates beyond its bound");
    this.name = "InflateBoundError";
  }
}

export interface InflateGuard {
  // Takes a piece of the file; pieces may come in any order, each one's bytes are read at once.
  add: (offset: number, bytes: Uint8Array) => void;
  // Settles once every stream of the whole file is checked; fails with InflateBoundError.
  done: Promise<void>;
  stop: () => void;
}

// The bytes kept from one piece for the next: a stream's dictionary before its keyword.
const lookback = 4096;
const keyword = [0x73, 0x74, 0x72, 0x65, 0x61, 0x6d]; // "stream"
const isSpace = (byte: number) => byte === 0x20 || byte === 0x0a || byte === 0x0d || byte === 0x09 || byte === 0x0c || byte === 0x00;

interface Stream {
  start: number;
  length: number | null;
  layers: number;
}

// The leading FlateDecode filters of a stream dictionary, and its length when given directly.
export function flateLayers(dictionary: string): { layers: number; length: number | null } {
  const filter = /\/Filter\s*(\[[^\]]*\]|\/[^\s/[\]<>()%]+)/.exec(dictionary)?.[1] ?? "";
  const names = filter.match(/\/[^\s/[\]<>()%]+/g) ?? [];
  let layers = 0;
  while (layers < names.length && (names[layers] === "/FlateDecode" || names[layers] === "/Fl")) layers++;
  const length = /\/Length\s+(\d+)(\s+\d+\s+R)?/.exec(dictionary);
  return { layers, length: length && !length[2] ? Number(length[1]) : null };
}

// The engine's inflater hands out all a written piece inflates to at once, in one task: pieces
// of 1 KiB inflate to 1 MiB at most, so neither the page's memory nor its thread is held long.
const pieceBytes = 1024;
const inPieces = () =>
  new TransformStream<BufferSource, BufferSource>({
    transform(chunk, controller) {
      const bytes = ArrayBuffer.isView(chunk) ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength) : new Uint8Array(chunk);
      for (let at = 0; at < bytes.length; at += pieceBytes) controller.enqueue(bytes.subarray(at, at + pieceBytes));
    },
  });

// Whether the data inflates through `layers` FlateDecode filters to more than `limit` bytes. A
// broken stream counts what it gave before it broke, as pdf.js reads what it can.
export async function inflatesBeyond(data: Blob, layers: number, limit: number): Promise<boolean> {
  let stream: ReadableStream<BufferSource> = data.stream();
  for (let i = 0; i < layers; i++) stream = stream.pipeThrough(inPieces()).pipeThrough(new DecompressionStream("deflate"));
  const reader = stream.getReader();
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return false;
      total += value.byteLength;
      if (total > limit) {
        reader.cancel().catch(() => {});
        return true;
      }
    }
  } catch {
    return false;
  }
}

// Reads a blob in order and hands its pieces to `add`.
async function feed(blob: Blob, add: (offset: number, bytes: Uint8Array) => void, stopped: () => boolean) {
  const slice = 2 << 20;
  for (let at = 0; at < blob.size && !stopped(); at += slice) add(at, new Uint8Array(await blob.slice(at, at + slice).arrayBuffer()));
}

// Where a stream's "endstream" may begin past the end its length gives: an end of line, spaces.
const endSlack = 16;

// `skipData`: the data of a stream whose length is given directly is passed over unread, as
// pdf.js reads it; a length that proves wrong (no "endstream" where it ends) has the rest of the
// file from that stream on checked again without passing over anything.
export function guardInflation(file: Blob, limit = streamInflateLimit, { skipData = true } = {}): InflateGuard {
  const size = file.size;
  const held = new Map<number, Uint8Array>();
  let next = 0;
  // The bytes of the file before `next` kept for the next piece, and where they begin.
  let carry = new Uint8Array(0);
  // Where the next keyword may begin: a keyword too near a piece's end waits for the next piece.
  let searchFrom = 0;
  let open: Stream | null = null;
  let stopped = false;
  // A stream's data passed over: where its object begins, and where its "endstream" is to be.
  let passed: { from: number; end: number } | null = null;
  // Once a length proved wrong, a guard of its own checks the rest of the file.
  let handedOver = false;
  const again: InflateGuard[] = [];
  const checks: Promise<void>[] = [];
  let failed: (failure: Error) => void = () => {};
  const failure = new Promise<never>((_, reject) => (failed = reject));
  failure.catch(() => {});
  let finished: () => void = () => {};
  const scanned = new Promise<void>((resolve) => (finished = resolve));

  const close = (end: number) => {
    const stream = open!;
    open = null;
    // pdf.js takes a length only where "endstream" follows it; else it looks for the keyword.
    const given = stream.length !== null && stream.start + stream.length <= end && end <= stream.start + stream.length + endSlack;
    let stop = given ? stream.start + stream.length! : end;
    // The end of line before "endstream" is not the stream's.
    if (!given && stop > stream.start) stop -= 1;
    const bytes = stop - stream.start;
    // Only a stream that could exceed the bound at deflate's greatest ratio is inflated.
    if (bytes <= 0 || bytes * inflateRatio ** stream.layers + inflateSlack <= limit) return;
    checks.push(
      inflatesBeyond(file.slice(stream.start, stop), stream.layers, limit).then((beyond) => {
        if (beyond) failed(new InflateBoundError());
      }),
    );
  };

  const checkAgain = (from: number) => {
    handedOver = true;
    open = null;
    const rest = file.slice(from);
    const guard = guardInflation(rest, limit, { skipData: false });
    again.push(guard);
    guard.done.catch(failed);
    checks.push(feed(rest, guard.add, () => stopped).then(() => guard.done));
  };

  const scan = (view: Uint8Array, base: number, last: boolean) => {
    let i = Math.max(0, searchFrom - base);
    for (;;) {
      i = view.indexOf(keyword[0], i);
      if (i < 0) break;
      if (!last && i + keyword.length + 2 > view.length) break;
      let match = true;
      for (let k = 1; k < keyword.length && match; k++) match = view[i + k] === keyword[k];
      if (!match) {
        i++;
        continue;
      }
      const at = base + i;
      const after = view[i + keyword.length];
      const ends = i >= 3 && view[i - 3] === 0x65 && view[i - 2] === 0x6e && view[i - 1] === 0x64;
      if (passed) {
        if (!ends || at - 3 > passed.end + endSlack) return checkAgain(passed.from);
        passed = null;
      }
      if (ends) {
        if (open) close(at - 3);
      } else if (after === 0x0a || after === 0x0d) {
        let before = i - 1;
        while (before >= 0 && isSpace(view[before])) before--;
        if (before >= 1 && view[before] === 0x3e && view[before - 1] === 0x3e) {
          if (open) close(at);
          // The dictionary runs back to its object's "obj", or as far as is kept.
          const floor = Math.max(2, before - lookback);
          let head = before;
          while (head > floor && !(view[head - 2] === 0x6f && view[head - 1] === 0x62 && view[head] === 0x6a)) head--;
          const dictionary = String.fromCharCode(...view.subarray(head, before + 1));
          const { layers, length } = flateLayers(dictionary);
          const eol = after === 0x0d && view[i + keyword.length + 1] === 0x0a ? 2 : 1;
          const start = at + keyword.length + eol;
          if (layers > 0) open = { start, length, layers };
          if (skipData && length !== null) {
            passed = { from: base + head - 2, end: start + length };
            i = Math.max(i + keyword.length, passed.end - base);
            if (i >= view.length) break;
            continue;
          }
        }
      }
      i += keyword.length;
    }
    searchFrom = Math.max(searchFrom, base + (i < 0 ? view.length : i));
  };

  // The scan looks back from a keyword as far as `lookback`: a piece is joined to the bytes
  // kept before it only where that reaches them, so the data passed over is never copied.
  const take = (offset: number, bytes: Uint8Array) => {
    next = offset + bytes.length;
    const from = searchFrom - offset;
    if (!handedOver && from < bytes.length) {
      let view = bytes;
      let base = offset;
      if (from >= lookback) {
        view = bytes.subarray(from - lookback);
        base = searchFrom - lookback;
      } else {
        view = new Uint8Array(carry.length + bytes.length);
        view.set(carry);
        view.set(bytes, carry.length);
        base = offset - carry.length;
      }
      scan(view, base, next >= size);
    }
    if (bytes.length >= lookback) {
      carry = bytes.slice(bytes.length - lookback);
    } else {
      const joined = new Uint8Array(carry.length + bytes.length);
      joined.set(carry);
      joined.set(bytes, carry.length);
      carry = joined.slice(Math.max(0, joined.length - lookback));
    }
  };

  const add = (offset: number, bytes: Uint8Array) => {
    if (stopped || bytes.length === 0) return;
    if (offset !== next) {
      held.set(offset, bytes.slice());
      return;
    }
    take(offset, bytes);
    for (let piece = held.get(next); piece; piece = held.get(next)) {
      held.delete(next);
      take(next, piece);
    }
    if (next >= size) {
      // A length that runs past the file's end is wrong too.
      if (passed && !handedOver) checkAgain(passed.from);
      if (open) close(size);
      finished();
    }
  };

  if (size === 0) finished();
  const done = Promise.race([failure, scanned.then(() => Promise.all(checks)).then(() => {})]);
  done.catch(() => {});
  return {
    add,
    done,
    stop: () => {
      stopped = true;
      held.clear();
      again.forEach((guard) => guard.stop());
    },
  };
}
