// Plain-browser stand-in for the native core, used only to preview the page outside the desktop
// shell: the document lives in local storage, PDFs in a browser database, and nothing that needs
// a credential can run.
import type { Slide } from "../document/schema";
import type { NativeChannel, NativePort } from "./native";

export const previewStorageKey = "zemta-library-v2";
export const previewAssetDatabase = "zemta-assets";
export const previewCredentialRefusal = "真实凭据仅在桌面应用内配置";

const assetStore = "pdf";

function openAssets(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(previewAssetDatabase, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(assetStore);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function withAssets<T>(mode: IDBTransactionMode, run: (store: IDBObjectStore) => IDBRequest): Promise<T> {
  const db = await openAssets();
  try {
    return await new Promise<T>((resolve, reject) => {
      const request = run(db.transaction(assetStore, mode).objectStore(assetStore));
      request.onsuccess = () => resolve(request.result as T);
      request.onerror = () => reject(request.error);
    });
  } finally {
    db.close();
  }
}

// The audience tab shows the page's own sample slide, which is drawn above this layer: the page
// hands its markup over when it starts.
type SlideMarkup = (slide: Slide, page: number, deckTitle: string) => string;
let slideMarkup: SlideMarkup = () => "";

export function previewSlidesFrom(markup: SlideMarkup): void {
  slideMarkup = markup;
}

interface PreviewPayload {
  title: string;
  slide: { title: string; script: string; kind?: string };
  page: number;
}

function showPayload(payload: PreviewPayload | null) {
  const target = window.open("", "zemta-presentation");
  if (!target) throw "无法打开演示窗口";
  const stylesheet = document.querySelector<HTMLLinkElement>('link[rel="stylesheet"]')?.href ?? "";
  const body = payload ? slideMarkup(payload.slide, payload.page, payload.title) : "<p>等待演讲开始…</p>";
  target.document.open();
  target.document.write(
    `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>Zemta</title>` +
      (stylesheet ? `<link rel="stylesheet" href="${stylesheet}">` : "") +
      `</head><body><div class="audience-window">${body}</div></body></html>`,
  );
  target.document.close();
}

export function previewPort(): NativePort {
  let payload: PreviewPayload | null = null;
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    load_workspace: () => {
      const stored = localStorage.getItem(previewStorageKey);
      return stored === null ? null : JSON.parse(stored);
    },
    save_workspace: (args) => {
      localStorage.setItem(previewStorageKey, JSON.stringify(args.workspace));
      return null;
    },
    save_pdf: (args) =>
      withAssets("readwrite", (store) => store.put(new Uint8Array(args.bytes as ArrayLike<number>), String(args.id))).then(
        () => null,
      ),
    load_pdf: async (args) => {
      const bytes = await withAssets<Uint8Array | undefined>("readonly", (store) => store.get(String(args.id)));
      if (!bytes) throw "PDF 文件不存在";
      return bytes;
    },
    update_presentation: (args) => {
      payload = args.payload as PreviewPayload;
      return null;
    },
    get_presentation: () => payload,
    open_presentation: () => {
      showPayload(payload);
      return null;
    },
    cancel_speech: () => null,
  };
  return {
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      const handler = handlers[command];
      if (!handler) throw previewCredentialRefusal;
      return (await handler(args)) as T;
    },
    createChannel<T>(): NativeChannel<T> {
      return { onmessage: () => {} };
    },
  };
}
