// A stored PDF, opened from its bytes.
import { loadPdfAsset } from "../bridge/bridge";
import { openPdf, type PdfDocument } from "./render";

const openBlob = async (blob: Blob) => openPdf(new Uint8Array(await blob.arrayBuffer()));
const unwanted = () => new Error("the stored PDF is no longer wanted");

/**
 * Loads the stored PDF `id` and opens it. `wanted` is asked once the bytes are in: when it says
 * no, the document is not opened and the promise rejects.
 */
export async function openPdfAsset(id: string, wanted: () => boolean = () => true): Promise<PdfDocument> {
  const blob = await loadPdfAsset(id);
  if (!wanted()) throw unwanted();
  return openBlob(blob);
}

export interface KeptPdfAsset {
  /** Fetches the stored PDF `id`, then gives the document opened from it; `wanted` as above. */
  open: (id: string, wanted?: () => boolean) => Promise<PdfDocument>;
  /** The document kept open for `id`, if any, without fetching anything. */
  kept: (id: string) => Promise<PdfDocument> | null;
  /** Destroys the document kept open. */
  close: () => void;
}

/**
 * A stored PDF fetched afresh at every `open` and opened again only when the file fetched is not
 * the one last opened: reading a large file's bytes out of its blob and parsing it again cost
 * more than the draw of a page. An asset's file is written once, under a new id, and never
 * rewritten, so the same id and size are the same bytes and the document kept draws what a new
 * one would. A failed fetch closes it: the file is gone.
 */
export function keptPdfAsset(): KeptPdfAsset {
  let kept: { id: string; size: number; document: Promise<PdfDocument> } | null = null;
  const close = () => {
    kept?.document.then(
      (document) => document.destroy(),
      () => {},
    );
    kept = null;
  };
  const open = async (id: string, wanted: () => boolean = () => true) => {
    let blob: Blob;
    try {
      blob = await loadPdfAsset(id);
    } catch (failure) {
      if (kept?.id === id) close();
      throw failure;
    }
    if (!wanted()) throw unwanted();
    if (kept?.id !== id || kept.size !== blob.size) {
      close();
      const document = openBlob(blob);
      const entry = { id, size: blob.size, document };
      kept = entry;
      document.catch(() => kept === entry && (kept = null));
    }
    return kept.document;
  };
  return { open, close, kept: (id: string) => (kept?.id === id ? kept.document : null) };
}
