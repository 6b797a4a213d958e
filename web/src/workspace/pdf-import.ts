// Reading an imported deck: every page's text, in page order, becomes one slide.
import { openPdf, type PdfDocument } from "../lib/pdf-render";
import type { Slide } from "../lib/workspace";
import { joinTextItems, slideFromPageText } from "./project";

export interface ReadDeck {
  document: PdfDocument;
  slides: Slide[];
}

export async function readDeck(bytes: Uint8Array, onPage?: (done: number, total: number) => void): Promise<ReadDeck> {
  const document = await openPdf(bytes);
  try {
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
