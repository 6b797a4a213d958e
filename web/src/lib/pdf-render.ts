// Opening PDF bytes and drawing one page into a canvas, shared by the workspace preview, the
// audience window and the replay.
import type { PDFDocumentProxy } from "pdfjs-dist";
import { pdfjs } from "./pdf";

export type PdfDocument = PDFDocumentProxy;

// The page policy forbids eval, so pdf.js must not compile font programs into functions.
export function openPdf(data: Uint8Array): Promise<PdfDocument> {
  return pdfjs.getDocument({ data, isEvalSupported: false }).promise;
}

export const isRenderCancel = (failure: unknown) =>
  failure instanceof Error && failure.name === "RenderingCancelledException";

export interface PageRender {
  promise: Promise<void>;
  cancel: () => void;
}

// Fetches the page (numbered from 1), sizes the canvas to its viewport at `scale` and draws it.
// Cancelling before the draw started stops it from touching the canvas at all.
export function renderPage(doc: PdfDocument, pageNumber: number, scale: number, canvas: HTMLCanvasElement): PageRender {
  let cancelled = false;
  let task: { cancel: () => void } | null = null;
  const promise = (async () => {
    const page = await doc.getPage(pageNumber);
    if (cancelled) throw Object.assign(new Error("render superseded"), { name: "RenderingCancelledException" });
    const viewport = page.getViewport({ scale });
    const context = canvas.getContext("2d");
    if (!context) throw new Error("canvas has no 2D context");
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    const render = page.render({ canvasContext: context, viewport });
    task = render;
    await render.promise;
  })();
  return {
    promise,
    cancel: () => {
      cancelled = true;
      task?.cancel();
    },
  };
}
