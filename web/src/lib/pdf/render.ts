// Opening PDF bytes and drawing one page into a canvas, shared by the workspace preview, the
// audience window and the replay.
import type { PDFDocumentProxy } from "pdfjs-dist";
import { pdfjs } from "./pdfjs";
import { BundledCMapReader, BundledStandardFonts } from "./data";
import { canvasHasFilters, PixelFilterCanvases, PixelFilters, withPixelFilters } from "./filters";

export type PdfDocument = PDFDocumentProxy;

// One worker for every document of the page: starting a worker loads and compiles its whole
// script, which would otherwise be paid again for every document opened.
let sharedWorker: InstanceType<typeof pdfjs.PDFWorker> | null = null;

export type PdfByteSource = InstanceType<typeof pdfjs.PDFDataRangeTransport>;

// Whether pdf.js's filters must be applied in pixels, as this web engine's canvas has none.
let pixelFilters: boolean | undefined;
const needPixelFilters = () => (pixelFilters ??= !canvasHasFilters());

// The page policy forbids eval, so pdf.js must not compile font programs into functions. The
// bytes are taken over into the worker; a byte source hands them over as they are read, and the
// worker asks it for any range it needs sooner. CMaps and standard fonts come from the bundle.
export function openPdf(data: Uint8Array | PdfByteSource): Promise<PdfDocument> {
  sharedWorker ??= new pdfjs.PDFWorker();
  return loadingTask(data, sharedWorker).promise;
}

function loadingTask(data: Uint8Array | PdfByteSource, worker: InstanceType<typeof pdfjs.PDFWorker>) {
  const source = data instanceof Uint8Array ? { data } : { range: data, disableAutoFetch: true };
  const pixels = needPixelFilters();
  const task = pdfjs.getDocument({
    ...source,
    isEvalSupported: false,
    worker,
    CMapReaderFactory: BundledCMapReader,
    StandardFontDataFactory: BundledStandardFonts,
    useWorkerFetch: false,
    ...(pixels ? { CanvasFactory: PixelFilterCanvases, FilterFactory: PixelFilters } : {}),
  });
  if (pixels) releaseFiltersOnDestroy(task);
  return task;
}

// pdf.js lets go of a document's filters only once its worker has confirmed the document's end,
// which a worker that was ended (a refused import ends the page's worker) or is caught in a page
// never does: they go as soon as the document is destroyed. A document destroyed before it
// opened has drawn nothing, so has none.
function releaseFiltersOnDestroy(task: ReturnType<typeof pdfjs.getDocument>) {
  let opened: PdfDocument | null = null;
  task.promise.then(
    (doc) => (opened = doc),
    () => {},
  );
  const destroy = task.destroy.bind(task);
  task.destroy = () => {
    (opened?.filterFactory as PixelFilters | undefined)?.destroy();
    return destroy();
  };
}

export interface OwnPdf {
  promise: Promise<PdfDocument>;
  release: () => void;
}

// Opens a file not yet known to be readable on the page's worker: a second worker would start
// cold, and the documents opened after it on the other one too. `release` ends that worker at
// once, with every document open on it (pdf.js's ending waits for the worker's answer, which a
// worker caught in one endless page never gives); the next document opened starts a fresh one.
export function openPdfOnTrial(data: Uint8Array | PdfByteSource): OwnPdf {
  const worker = (sharedWorker ??= new pdfjs.PDFWorker());
  const task = loadingTask(data, worker);
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    task.destroy().catch(() => {});
    if (sharedWorker === worker) sharedWorker = null;
    worker.destroy();
  };
  return { promise: task.promise, release };
}

export const isRenderCancel = (failure: unknown) =>
  failure instanceof Error && failure.name === "RenderingCancelledException";

export interface PageRender {
  promise: Promise<void>;
  cancel: () => void;
}

const superseded = () => Object.assign(new Error("render superseded"), { name: "RenderingCancelledException" });

// No side of a drawn page goes beyond what a screen can show: the screen's longer side in device
// pixels, so a page fits whichever way the screen is turned, and 4096 px on any screen. Past
// that a page costs memory and drawing time that no screen gives back (a poster-sized page at
// the engine's own limit is a gigabyte a canvas, and seconds a draw).
const sideLimit = 4096;

interface ScreenSize {
  width: number;
  height: number;
  ratio: number;
}

const currentScreen = (): ScreenSize => ({ width: screen.width, height: screen.height, ratio: devicePixelRatio || 1 });

/** The longest canvas side, in pixels, for a page drawn on `shown`. */
export function canvasSide(shown: ScreenSize = currentScreen()): number {
  const side = Math.floor(Math.max(shown.width, shown.height) * shown.ratio);
  return side > 0 ? Math.min(side, sideLimit) : sideLimit;
}

/**
 * `scale` when the page, `width` × `height` at scale 1, fits `side` at it; otherwise the largest
 * scale at which it does.
 */
export function fittingScale(width: number, height: number, scale: number, side = canvasSide()): number {
  if (!(width > 0 && height > 0)) return scale;
  if (Math.floor(width * scale) <= side && Math.floor(height * scale) <= side) return scale;
  return Math.min(side / width, side / height);
}

// Draws the page into a canvas of its own, outside the document: the window is not repainted
// while the page is drawn piece by piece, and the canvas on show keeps its page until the new one
// is whole.
async function drawDetached(
  doc: PdfDocument,
  pageNumber: number,
  scale: number,
  started: (task: { cancel: () => void }) => boolean,
): Promise<HTMLCanvasElement> {
  const page = await doc.getPage(pageNumber);
  if (!started({ cancel: () => {} })) throw superseded();
  const whole = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: fittingScale(whole.width, whole.height, scale) });
  const detached = takeSpare(Math.floor(viewport.width), Math.floor(viewport.height));
  let context = detached.getContext("2d");
  if (!context) throw new Error("canvas has no 2D context");
  if (needPixelFilters()) context = withPixelFilters(context);
  const render = page.render({ canvasContext: context, viewport });
  // pdf.js's cancel of a finished task unwinds that task's drawing state once more, on the
  // canvas it drew into, which by then may be drawing the next page: the handle lives only
  // while the draw runs.
  let running = true;
  if (!started({ cancel: () => running && render.cancel() })) render.cancel();
  try {
    await render.promise;
  } finally {
    running = false;
  }
  return detached;
}

// Detached canvases whose page has been copied out, kept for the next draw of the same size: a
// fresh canvas per turn costs a page-sized allocation, its zeroing and, once collected, its
// release. Only canvases of finished draws come back.
const spares: HTMLCanvasElement[] = [];
const spareLimit = 2;

// pdf.js composes its page transform onto the context's current one and never lifts a clip it
// did not set, so a reused canvas starts from the context's default state, whatever the last
// draw left in it.
function cleanContext(canvas: HTMLCanvasElement) {
  const context = canvas.getContext("2d");
  if (!context) return;
  if (typeof context.reset === "function") {
    context.reset();
    return;
  }
  // Without reset only a resize drops saved states and clips.
  canvas.width = canvas.width;
}

function takeSpare(width: number, height: number): HTMLCanvasElement {
  const index = spares.findIndex((canvas) => canvas.width === width && canvas.height === height);
  if (index >= 0) {
    const spare = spares.splice(index, 1)[0];
    cleanContext(spare);
    return spare;
  }
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function keepSpare(canvas: HTMLCanvasElement) {
  if (spares.includes(canvas)) return;
  spares.unshift(canvas);
  spares.length = Math.min(spares.length, spareLimit);
}

// Pages drawn before anyone asks for them, each taken by the first render of it.
interface DrawnAhead {
  drawn: Promise<HTMLCanvasElement | null>;
  cancel: () => void;
}
const drawnAhead = new WeakMap<PdfDocument, Map<string, DrawnAhead>>();
const aheadKey = (pageNumber: number, scale: number) => `${pageNumber}@${scale}`;

/**
 * Starts drawing a page that is about to be shown: the first page of a deck being imported, or
 * the page a turn goes to, started before the turn is drawn into the window (the draw would
 * otherwise wait for the window to paint the turn first).
 */
export function drawAhead(doc: PdfDocument, pageNumber: number, scale: number): void {
  let pages = drawnAhead.get(doc);
  if (!pages) drawnAhead.set(doc, (pages = new Map()));
  const key = aheadKey(pageNumber, scale);
  if (pages.has(key)) return;
  let cancelled = false;
  let task: { cancel: () => void } | null = null;
  const entry: DrawnAhead = {
    drawn: drawDetached(doc, pageNumber, scale, (started) => {
      task = started;
      return !cancelled;
    }).catch(() => {
      if (pages.get(key) === entry) pages.delete(key);
      return null;
    }),
    cancel: () => {
      cancelled = true;
      task?.cancel();
    },
  };
  pages.set(key, entry);
}

function takeDrawnAhead(doc: PdfDocument, pageNumber: number, scale: number): DrawnAhead | null {
  const pages = drawnAhead.get(doc);
  const key = aheadKey(pageNumber, scale);
  const ahead = pages?.get(key) ?? null;
  pages?.delete(key);
  return ahead;
}

// Fetches the page (numbered from 1), draws it at `scale` and then gives `canvas` the page's
// size and picture in one step. A cancelled render never touches `canvas`.
export function renderPage(doc: PdfDocument, pageNumber: number, scale: number, canvas: HTMLCanvasElement): PageRender {
  let cancelled = false;
  let task: { cancel: () => void } | null = null;
  const promise = (async () => {
    const ahead = takeDrawnAhead(doc, pageNumber, scale);
    if (ahead) task = ahead;
    const drawn =
      (ahead && (await ahead.drawn)) ??
      (await drawDetached(doc, pageNumber, scale, (started) => {
        task = started;
        return !cancelled;
      }));
    if (cancelled) throw superseded();
    const context = canvas.getContext("2d");
    if (!context) throw new Error("canvas has no 2D context");
    // Resizing a canvas, even to its own size, clears and reallocates it and lays the window out
    // again; a page of the same size is drawn over the last one (pdf.js fills the whole page).
    if (canvas.width !== drawn.width || canvas.height !== drawn.height) {
      canvas.width = drawn.width;
      canvas.height = drawn.height;
    }
    context.drawImage(drawn, 0, 0);
    keepSpare(drawn);
  })();
  return {
    promise,
    cancel: () => {
      cancelled = true;
      task?.cancel();
    },
  };
}
