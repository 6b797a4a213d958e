// A stored PDF, opened from its bytes: each call fetches and opens it afresh.
import { loadPdfAsset } from "../bridge/bridge";
import { openPdf, type PdfDocument } from "./render";

/**
 * Loads the stored PDF `id` and opens it. `wanted` is asked once the bytes are in: when it says
 * no, the document is not opened and the promise rejects.
 */
export async function openPdfAsset(id: string, wanted: () => boolean = () => true): Promise<PdfDocument> {
  const blob = await loadPdfAsset(id);
  if (!wanted()) throw new Error("the stored PDF is no longer wanted");
  return openPdf(new Uint8Array(await blob.arrayBuffer()));
}
