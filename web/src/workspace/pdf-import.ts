// Reading an imported deck: every page's text, in page order, becomes one slide.
import { openPdf, type PdfDocument } from "../lib/pdf-render";
import type { Slide } from "../lib/workspace";
import { joinTextItems, slideFromPageText } from "./project";

export interface ReadDeck {
  document: PdfDocument;
  slides: Slide[];
}

// Reads a file once into two buffers of its bytes, one for the store and one that pdf.js takes
// over into its worker. It goes in slices, all asked for at once: one read of a big file holds
// the page up for hundreds of milliseconds at a time, and a copy of the whole buffer afterwards
// would as well.
export async function readFileTwice(file: Blob, sliceBytes = 4 << 20): Promise<[Uint8Array, Uint8Array]> {
  const first = new Uint8Array(file.size);
  const second = new Uint8Array(file.size);
  const offsets = Array.from({ length: Math.ceil(file.size / sliceBytes) }, (_, index) => index * sliceBytes);
  await Promise.all(
    offsets.map(async (offset) => {
      const part = new Uint8Array(await file.slice(offset, offset + sliceBytes).arrayBuffer());
      first.set(part, offset);
      second.set(part, offset);
    }),
  );
  return [first, second];
}

// `onOpen` hears of the document as soon as it is open, before its pages are read.
export async function readDeck(
  bytes: Uint8Array,
  onPage?: (done: number, total: number) => void,
  onOpen?: (document: PdfDocument) => void,
): Promise<ReadDeck> {
  const document = await openPdf(bytes);
  try {
    onOpen?.(document);
    const total = document.numPages;
    let done = 0;
    // All pages are asked for at once so the worker never waits on a round trip; the slides
    // still come out in page order.
    const slides: Slide[] = await Promise.all(
      Array.from({ length: total }, async (_, index) => {
        const page = await document.getPage(index + 1);
        const content = await page.getTextContent();
        onPage?.(++done, total);
        return slideFromPageText(joinTextItems(content.items), index + 1);
      }),
    );
    if (slides.length === 0) throw new Error("the document has no pages");
    return { document, slides };
  } catch (failure) {
    document.destroy();
    throw failure;
  }
}
