// The workspace's PDF: the stored deck's open, and the import of a new deck, which reads the
// file's pages into slides while it stages the file for the store.
import { stagePdfAsset } from "../lib/bridge/bridge";
import { newId } from "../lib/document/schema";
import { openPdfAsset } from "../lib/pdf/asset";
import { readDeck, streamPdfFile, type ReadDeck } from "../lib/pdf/import";
import { importRefusal, noteImportUnderWay } from "../lib/pdf/interrupted";
import { drawAhead } from "../lib/pdf/render";
import { isPdfFile } from "./project";
import { previewScale, withImportedDeck, type WorkspaceStore } from "./state";

export function createDeckImport({ getState, set, showNotice, isOpen }: WorkspaceStore) {
  // Ends a running import's read when the workspace closes.
  const closing = new AbortController();

  // The stored PDF is opened once per opening and kept while the workspace lives, and again
  // after a refused import, whose read ended the worker it was open on. Either open may end after
  // an import has replaced the deck: only the deck the working copy still names may land, and
  // any other is released (or not opened at all, when the bytes come in after the import). Only
  // the newest open may land or speak: a refused import's read ends the worker an earlier open may
  // still be under way on, and the reopen after it is the one that counts.
  let opens = 0;
  const openStoredPdf = (id: string) => {
    const open = ++opens;
    const wanted = () => isOpen() && open === opens && getState().workingCopy.pdfAssetId === id;
    return (async () => {
      const doc = await openPdfAsset(id, wanted);
      if (wanted()) set({ pdfDocument: doc });
      else doc.destroy();
    })().catch(() => wanted() && showNotice("本地 PDF 读取失败，请重新导入"));
  };

  const importPdf = async (file: File | undefined) => {
    if (!file) return;
    let ended = () => {};
    try {
      if (!isPdfFile(file)) return showNotice("请选择 PDF 文件");
      set({ importing: true });
      ended = noteImportUnderWay();
      const assetId = newId();
      // The file is staged while it is read (the shell copies it itself, or every slice goes there
      // as it is read), and each slice goes on into pdf.js's worker. It is stored only once pdf.js
      // has read the whole deck: a file it refuses is let go of, and leaves nothing in the store.
      const store = stagePdfAsset(assetId, file);
      // The file is read meanwhile, but pdf.js opens it (and decodes anything of it) only once the
      // native side has decoded its streams and found none that decodes beyond what the page can
      // hold: until then the slices wait in the byte source.
      const { source, read, stop } = streamPdfFile(file, store.add);
      try {
        await store.checked;
      } catch (failure) {
        stop();
        await store.abandon();
        throw failure;
      }
      if (!isOpen()) return void (stop(), await store.abandon());
      // Progress is drawn at most every 250 ms: each redraw repaints the window, which costs more
      // than reading a page.
      let shownAt = 0;
      let deck: ReadDeck;
      try {
        deck = await readDeck(
          source,
          (done, total) => {
            const now = performance.now();
            if (!isOpen() || (now - shownAt < 250 && done < total)) return;
            shownAt = now;
            set({ importProgress: `${done} / ${total}` });
          },
          // The first page, shown once the import ends, is drawn while the text and the store finish.
          (document) => drawAhead(document, 1, previewScale),
          read,
          { signal: closing.signal },
        );
      } catch (failure) {
        stop();
        const shown = getState().workingCopy.pdfAssetId;
        if (isOpen() && shown) openStoredPdf(shown);
        await store.abandon();
        throw failure;
      }
      if (!isOpen()) {
        deck.document.destroy();
        return void (await store.abandon());
      }
      try {
        await store.save();
      } catch (failure) {
        deck.document.destroy();
        throw failure;
      }
      if (!isOpen()) return void deck.document.destroy();
      set((current) => withImportedDeck(current, deck, file.name, assetId));
      showNotice(`已在本地导入 ${deck.slides.length} 页，尚未生成讲稿`);
    } catch {
      if (isOpen()) showNotice(importRefusal);
    } finally {
      ended();
      if (isOpen()) set({ importing: false, importProgress: "" });
    }
  };

  return { openStoredPdf, importPdf, close: () => closing.abort() };
}
