// Reading an imported deck: every page's text, in page order, becomes one slide.
import { pdfjs } from "./pdfjs";
import { openPdfOnTrial, type PdfByteSource, type PdfDocument } from "./render";
import type { Slide } from "../document/schema";
import { joinTextItems, slideFromPageText } from "./page-text";

export interface ReadDeck {
  document: PdfDocument;
  slides: Slide[];
}

export interface StreamOptions {
  // The first slice, small so that pdf.js starts at once; each next one is twice as big, up to
  // `largestSlice`: every slice costs pdf.js a round trip between the page and its worker, and
  // a big slice holds the page a little longer while it fills.
  firstSlice?: number;
  largestSlice?: number;
  slicesAhead?: number;
  // How much of the file's end is read first.
  tailBytes?: number;
  // The largest range before the tail that is read apart when pdf.js asks for it.
  lookupBytes?: number;
}

// pdf.js asks for ranges in whole blocks of this size.
const pdfBlock = 1 << 16;

// Reads a file once, for the store and for pdf.js together. Its tail comes first: a PDF keeps
// its cross-reference table and trailer there, which pdf.js reads before anything else, so the
// ranges it asks for in the tail are answered at once. The rest follows in slices in file order,
// each handed first to `onSlice`, which must take its bytes at once, then over into pdf.js's
// worker, which works on the document while the rest is still being read. Of the ranges it asks
// for before the tail, only small ones (an object looked up) are read apart: a big one (a
// picture's data) comes soon with the slices in order, and reading it twice would only slow
// them. Nothing is copied in the page but the tail's answers: fresh memory is what costs here,
// and one buffer of a big file holds the page for hundreds of milliseconds while it fills.
export function streamPdfFile(
  file: Blob,
  onSlice: (offset: number, bytes: Uint8Array) => void,
  { firstSlice = 1 << 20, largestSlice = 2 << 20, slicesAhead = 3, tailBytes = 1 << 20, lookupBytes = pdfBlock }: StreamOptions = {},
): { source: PdfByteSource; read: Promise<void>; stop: () => void } {
  const source = new pdfjs.PDFDataRangeTransport(file.size, null);
  const tailStart = Math.max(0, Math.floor((file.size - tailBytes) / pdfBlock) * pdfBlock);
  let tail: Uint8Array | null = null;
  let handedOver = false;
  // A refused deck is read no further.
  let stopped = false;
  const asked: [number, number][] = [];
  // pdf.js takes an answer only once its request has returned.
  const answer = (begin: number, end: number) => {
    const bytes = tail!.slice(begin - tailStart, end - tailStart);
    queueMicrotask(() => source.onDataRange(begin, bytes));
  };
  source.requestDataRange = (begin: number, end: number) => {
    if (handedOver || stopped) return;
    if (begin >= tailStart) {
      if (tail) answer(begin, end);
      else asked.push([begin, end]);
    } else if (end - begin <= lookupBytes) {
      file
        .slice(begin, end)
        .arrayBuffer()
        .then((bytes) => source.onDataRange(begin, new Uint8Array(bytes)))
        .catch(() => source.abort());
    }
  };
  // Asked for before the slices, so it is read first.
  const tailRead = file
    .slice(tailStart)
    .arrayBuffer()
    .then((bytes) => {
      if (stopped) return;
      tail = new Uint8Array(bytes);
      if (tail.byteLength > 0) onSlice(tailStart, tail);
      for (const [begin, end] of asked.splice(0)) answer(begin, end);
    });
  tailRead.catch(() => {});
  const read = (async () => {
    const pending: Promise<ArrayBuffer>[] = [];
    let next = 0;
    let size = firstSlice;
    const askNext = () => {
      if (next >= tailStart) return;
      const end = Math.min(next + size, tailStart);
      const part = file.slice(next, end).arrayBuffer();
      part.catch(() => {});
      pending.push(part);
      next = end;
      size = Math.min(size * 2, largestSlice);
    };
    for (let i = 0; i < slicesAhead; i++) askNext();
    for (let offset = 0; offset < tailStart; ) {
      const bytes = new Uint8Array(await pending.shift()!);
      if (stopped) return;
      askNext();
      onSlice(offset, bytes);
      offset += bytes.byteLength;
      source.onDataProgressiveRead(bytes);
    }
    await tailRead;
    if (stopped) return;
    handedOver = true;
    if (tail!.byteLength > 0) source.onDataProgressiveRead(tail!);
    source.onDataProgressiveDone();
  })();
  return { source, read, stop: () => void (stopped = true) };
}

// How long reading a deck may take: without a page read (the first page counts from the start),
// and in all. A deck that cannot be read within them is refused, its worker ended.
export interface ReadBounds {
  pageMs: number;
  wholeMs: number;
}
export const readBounds: ReadBounds = { pageMs: 20_000, wholeMs: 60_000 };

export class ReadBoundError extends Error {
  constructor(what: string) {
    super(`the deck was not read within its bound: ${what}`);
    this.name = "ReadBoundError";
  }
}

export interface ReadOptions {
  bounds?: ReadBounds;
  // Ends the read at once, as when the workspace closes.
  signal?: AbortSignal;
}

// The bounds as one promise that fails once one of them passes; `progress` restarts the page
// bound, `end` clears both.
function bounded({ pageMs, wholeMs }: ReadBounds, signal?: AbortSignal) {
  let fail: (failure: Error) => void = () => {};
  const failed = new Promise<never>((_, reject) => (fail = reject));
  failed.catch(() => {});
  const whole = setTimeout(() => fail(new ReadBoundError(`${wholeMs} ms in all`)), wholeMs);
  let page = setTimeout(() => {}, 0);
  const progress = () => {
    clearTimeout(page);
    page = setTimeout(() => fail(new ReadBoundError(`${pageMs} ms for one page`)), pageMs);
  };
  const abort = () => fail(new ReadBoundError("abandoned"));
  if (signal?.aborted) abort();
  signal?.addEventListener("abort", abort);
  progress();
  const end = () => {
    clearTimeout(whole);
    clearTimeout(page);
    signal?.removeEventListener("abort", abort);
  };
  return { failed, progress, end };
}

// `onOpen` hears of the document as soon as it is open, before its pages are read.
// A failed `read` of the bytes fails the deck, which would otherwise wait for them for ever.
// A failed read ends the page's pdf.js worker with everything it holds, the documents opened
// before this one too.
export async function readDeck(
  bytes: Uint8Array | PdfByteSource,
  onPage?: (done: number, total: number) => void,
  onOpen?: (document: PdfDocument) => void,
  read: Promise<void> = Promise.resolve(),
  { bounds = readBounds, signal }: ReadOptions = {},
): Promise<ReadDeck> {
  const opening = openPdfOnTrial(bytes);
  const bound = bounded(bounds, signal);
  try {
    const document = await Promise.race([
      opening.promise,
      read.then(() => opening.promise),
      bound.failed,
    ]);
    onOpen?.(document);
    const total = document.numPages;
    let done = 0;
    // All pages are asked for at once so the worker never waits on a round trip; the slides
    // still come out in page order.
    const [slides] = await Promise.race([
      Promise.all([
        Promise.all(
          Array.from({ length: total }, async (_, index): Promise<Slide> => {
            const page = await document.getPage(index + 1);
            const content = await page.getTextContent();
            bound.progress();
            onPage?.(++done, total);
            return slideFromPageText(joinTextItems(content.items), index + 1);
          }),
        ),
        read,
      ]),
      bound.failed,
    ]);
    if (slides.length === 0) throw new Error("the document has no pages");
    return { document, slides };
  } catch (failure) {
    opening.release();
    throw failure;
  } finally {
    bound.end();
  }
}
