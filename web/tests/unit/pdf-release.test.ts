// @vitest-environment jsdom
import "./with-resolvers";
import { pathToFileURL } from "node:url";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { liveFilters, type PixelFilters } from "../../src/lib/pdf/filters";
import { openPdf, openPdfOnTrial, type PdfDocument } from "../../src/lib/pdf/render";

// Here pdf.js runs its worker on the test's own thread, which keeps answering after the worker is
// ended; the engine's worker thread stops at once and answers nothing more, as this one then does.
vi.mock("../../src/lib/pdf/pdfjs", async (load) => {
  const { pdfjs } = await load<typeof import("../../src/lib/pdf/pdfjs")>();
  pdfjs.GlobalWorkerOptions.workerSrc = pathToFileURL(`${process.cwd()}/node_modules/pdfjs-dist/build/pdf.worker.mjs`).href;
  class EndingWorker extends pdfjs.PDFWorker {
    destroy() {
      const port = this.port as { terminate?: () => void } | null;
      super.destroy();
      port?.terminate?.();
    }
  }
  return { pdfjs: { ...pdfjs, PDFWorker: EndingWorker } };
});

beforeAll(() => {
  // A canvas without `filter`, as the desktop program's engine has: the pixel filters apply.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

// One empty page; pdf.js finds the objects without a cross-reference table. (Copied into this
// realm's array type, which is what pdf.js checks for.)
const onePage = () =>
  Uint8Array.from(
    Buffer.from(
      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n" +
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 80 45] >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
    ),
  );
const settle = () => new Promise((resolve) => setTimeout(resolve, 50));
const invert = Array.from({ length: 256 }, (_, i) => 255 - i);

// The filters a draw of the document's pages would ask for: a transfer function and a soft mask.
function drawnFilters(doc: PdfDocument): string[] {
  const factory = doc.filterFactory as PixelFilters;
  const tokens = [factory.addFilter([invert]), factory.addLuminosityFilter(null)];
  expect(tokens.every((token) => liveFilters.has(token))).toBe(true);
  return tokens;
}

describe("a document's pixel filters", () => {
  it.each<[string, () => Promise<() => void>]>([
    [
      "a document destroyed as the audience window does at every turn",
      async () => {
        const doc = await openPdf(onePage());
        drawnFilters(doc);
        return () => void doc.destroy();
      },
    ],
    [
      "a document destroyed after a refused import ended the worker it was open on",
      async () => {
        const doc = await openPdf(onePage());
        drawnFilters(doc);
        const refused = openPdfOnTrial(onePage());
        await refused.promise;
        refused.release();
        return () => void doc.destroy();
      },
    ],
    [
      "an import given up after its first page was drawn",
      async () => {
        const trial = openPdfOnTrial(onePage());
        drawnFilters(await trial.promise);
        return trial.release;
      },
    ],
  ])("go with %s", async (_what, opened) => {
    const before = new Set(liveFilters.keys());
    const release = await opened();
    const added = [...liveFilters.keys()].filter((token) => !before.has(token));
    expect(added).toHaveLength(2);
    release();
    await settle();
    expect(added.filter((token) => liveFilters.has(token))).toEqual([]);
  });
});
