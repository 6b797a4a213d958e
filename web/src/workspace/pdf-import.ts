// Reading an imported deck: every page's text, in page order, becomes one slide.
import { pdfjs } from "../lib/pdf";
import { openPdf, type PdfByteSource, type PdfDocument } from "../lib/pdf-render";
import type { Slide } from "../lib/workspace";
import { joinTextItems, slideFromPageText } from "./project";

export interface ReadDeck {
  document: PdfDocument;
  slides: Slide[];
}

// Reads a file once, in slices in file order, for the store and for pdf.js together: each slice
// goes first to `onSlice`, which must take its bytes at once, then over into pdf.js's worker,
// which starts on the document while the rest is still being read and asks the file for any
// range it needs sooner. Nothing is copied in the page: fresh memory is what costs here, and one
// buffer of a big file holds the page for hundreds of milliseconds while it fills.
export function streamPdfFile(
  file: Blob,
  onSlice: (offset: number, bytes: Uint8Array) => void,
  sliceBytes = 1 << 20,
  slicesAhead = 3,
): { source: PdfByteSource; read: Promise<void> } {
  const source = new pdfjs.PDFDataRangeTransport(file.size, null);
  source.requestDataRange = (begin: number, end: number) => {
    file
      .slice(begin, end)
      .arrayBuffer()
      .then((bytes) => source.onDataRange(begin, new Uint8Array(bytes)))
      .catch(() => source.abort());
  };
  const read = (async () => {
    const pending: Promise<ArrayBuffer>[] = [];
    let asked = 0;
    const askNext = () => {
      if (asked >= file.size) return;
      const part = file.slice(asked, asked + sliceBytes).arrayBuffer();
      part.catch(() => {});
      pending.push(part);
      asked += sliceBytes;
    };
    for (let i = 0; i < slicesAhead; i++) askNext();
    for (let offset = 0; offset < file.size; offset += sliceBytes) {
      const bytes = new Uint8Array(await pending.shift()!);
      askNext();
      onSlice(offset, bytes);
      source.onDataProgressiveRead(bytes);
    }
    source.onDataProgressiveDone();
  })();
  return { source, read };
}

// `onOpen` hears of the document as soon as it is open, before its pages are read.
// A failed `read` of the bytes fails the deck, which would otherwise wait for them for ever.
export async function readDeck(
  bytes: Uint8Array | PdfByteSource,
  onPage?: (done: number, total: number) => void,
  onOpen?: (document: PdfDocument) => void,
  read: Promise<void> = Promise.resolve(),
): Promise<ReadDeck> {
  const opening = openPdf(bytes);
  let document: PdfDocument;
  try {
    document = await Promise.race([opening, read.then(() => opening)]);
  } catch (failure) {
    opening.then((late) => late.destroy(), () => {});
    throw failure;
  }
  try {
    onOpen?.(document);
    const total = document.numPages;
    let done = 0;
    // All pages are asked for at once so the worker never waits on a round trip; the slides
    // still come out in page order.
    const [slides] = await Promise.all([
      Promise.all(
        Array.from({ length: total }, async (_, index): Promise<Slide> => {
          const page = await document.getPage(index + 1);
          const content = await page.getTextContent();
          onPage?.(++done, total);
          return slideFromPageText(joinTextItems(content.items), index + 1);
        }),
      ),
      read,
    ]);
    if (slides.length === 0) throw new Error("the document has no pages");
    return { document, slides };
  } catch (failure) {
    document.destroy();
    throw failure;
  }
}
