// The audience window: only the slide on show, following the payloads the main window pushes.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PresentationPayload } from "../lib/bridge/bridge";
import { shell } from "../lib/bridge/native";
import { keptPdfAsset } from "../lib/pdf/asset";
import { isRenderCancel, renderPage, type PdfDocument } from "../lib/pdf/render";
import { SampleSlide } from "../slides/SampleSlide";

export const audienceScale = 2;
const readFailure = "暂时无法读取演示内容，请在控制台重新打开窗口";
const pageFailure = "页面加载失败，请检查本地 PDF 文件";

export function AudienceView() {
  const [payload, setPayload] = useState<PresentationPayload | null>(null);
  const [errorText, setErrorText] = useState("");
  // The asset and page last drawn completely, as a data attribute for whoever watches the window.
  const [drawn, setDrawn] = useState("");
  const canvas = useRef<HTMLCanvasElement>(null);
  // The deck on show, fetched at every change and opened again when the asset changes.
  const [deck] = useState(keptPdfAsset);
  useEffect(() => deck.close, [deck]);

  // Subscribe first, then read the stored payload, which is kept only if no event came meanwhile.
  useEffect(() => {
    let live = true;
    let eventSeen = false;
    let unlisten: (() => void) | null = null;
    (async () => {
      const stop = await shell.listen<PresentationPayload>("presentation:update", (next) => {
        if (!live) return;
        eventSeen = true;
        setPayload(next);
      });
      if (!live) return stop();
      unlisten = stop;
      const stored = await shell.invoke<PresentationPayload | null>("get_presentation");
      if (live && stored !== null && !eventSeen) setPayload(stored);
    })().catch(() => live && setErrorText(readFailure));
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const assetId = payload?.pdfAssetId ?? "";
  const page = payload?.page ?? 0;

  // Every change of asset or page fetches the file; a newer change cancels the older one. A page
  // of the deck kept open is drawn while the fetch runs, and drawn again only when the fetch
  // brings other bytes; a failed fetch shows its failure all the same.
  useLayoutEffect(() => {
    if (!assetId) return deck.close();
    setErrorText("");
    let live = true;
    let cancelRender = () => {};
    const draw = async (doc: PdfDocument) => {
      if (!live || !canvas.current) return;
      const render = renderPage(doc, page + 1, audienceScale, canvas.current);
      cancelRender = render.cancel;
      await render.promise;
      if (live) setDrawn(`${assetId}:${page}`);
    };
    (async () => {
      const kept = deck.kept(assetId);
      const fetched = deck.open(assetId, () => live);
      let shown: PdfDocument | null = null;
      if (kept) {
        // A failure here is the fetch's to tell, or its document's to mend (other bytes).
        fetched.catch(() => {});
        shown = await kept.then(
          async (doc) => (await draw(doc), doc),
          () => null,
        ).catch(() => null);
      }
      const doc = await fetched;
      if (doc !== shown) await draw(doc);
    })().catch((failure) => live && !isRenderCancel(failure) && setErrorText(pageFailure));
    return () => {
      live = false;
      cancelRender();
    };
  }, [deck, assetId, page]);

  let content;
  if (errorText) content = <p role="alert">{errorText}</p>;
  else if (payload && assetId) content = null;
  else if (payload) content = <SampleSlide slide={payload.slide} page={payload.page} deckTitle={payload.title} />;
  else content = <p>等待演讲开始…</p>;

  // The canvas stays mounted so a page load can draw into it before it is shown.
  return (
    <div className="audience-window" data-page={payload?.page} data-drawn={drawn || undefined}>
      <canvas ref={canvas} hidden={!(payload && assetId && !errorText)} />
      {content}
    </div>
  );
}
