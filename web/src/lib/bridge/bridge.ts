// The front end's only road to the native core: the start-up load, the save queue, and one
// wrapper per command. Pages never call a command except through these functions.
import { shell, type NativePort } from "./native";
import { previewPort } from "./preview";
import { createSaveSerializer } from "../document/save-text";
import { normalizeWorkspace } from "../document/validate";
import type { Slide, WorkspaceDocument } from "../document/schema";

export interface Message {
  role: string;
  content: string;
}

export type SpeechEvent =
  | { kind: "audio"; data: string }
  | { kind: "done"; firstChunkMs: number }
  | { kind: "error"; message: string };

export interface FeishuPermissionCheck {
  missingScopes: string[];
  authorizationUrl: string;
}

export interface PresentationPayload {
  title: string;
  slide: Slide;
  page: number;
  pdfAssetId: string;
}

export const audioFileLimit = 12 * 1024 * 1024;
export const audioFileRefusal = "请选择 12 MB 以内的音频文件";
export const audioReadFailure = "无法读取音频文件";

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function toBytes(answer: unknown): Uint8Array<ArrayBuffer> {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    const view = new Uint8Array(answer.byteLength);
    view.set(new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength));
    return view;
  }
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new Error("load_pdf answered no bytes");
}

export function createBridge(port: NativePort) {
  let loadedWorkspace: WorkspaceDocument | null = null;
  let saveTail: Promise<unknown> = Promise.resolve(null);

  // Whether a save is under way, and the save waiting behind it, if any. A save waits as the
  // document itself: a later change replaces it (every save carries the whole document, so the
  // later one holds the earlier change too, and both callers get its outcome), and it is
  // validated and serialised only when its turn comes, so changes made while a big save is on
  // its way cost no serialisation each. Its callers learn a validation failure; the waits for
  // saves (`saveTail`) do not: a document that fails is never queued, so they take the outcome
  // of the save before it.
  let saving = false;
  let waitingSave: {
    document: WorkspaceDocument;
    result: Promise<unknown>;
    resolve: (value: unknown) => void;
    reject: (error: unknown) => void;
    settleTail: (save: Promise<unknown>) => void;
  } | null = null;

  // Validated and serialised in one synchronous step: the text is the snapshot, so nothing the
  // window changes afterwards, even in place, can reach it.
  const snapshot = createSaveSerializer();

  function sendSave(body: string[]): Promise<unknown> {
    saving = true;
    const call = port.invokeJson
      ? port.invokeJson("save_workspace", body)
      : port.invoke("save_workspace", JSON.parse(body.join("")));
    const next = () => sendWaiting(call);
    call.then(next, next);
    return call;
  }

  function sendWaiting(previous: Promise<unknown>) {
    saving = false;
    const waiting = waitingSave;
    if (waiting === null) return;
    waitingSave = null;
    let body: string[];
    try {
      body = snapshot(waiting.document);
    } catch (error) {
      waiting.reject(error);
      waiting.settleTail(previous);
      return;
    }
    const call = sendSave(body);
    call.then(waiting.resolve, waiting.reject);
    waiting.settleTail(call);
  }

  const waitForSaves = (): Promise<void> => saveTail.then(() => undefined);

  // The one table of what the bridge offers: the module's own wrappers are taken from it.
  return {
    async loadInitialWorkspace(): Promise<void> {
      const answer = await port.invoke("load_workspace");
      loadedWorkspace = normalizeWorkspace(answer);
    },

    storedWorkspace(): WorkspaceDocument | null {
      return loadedWorkspace;
    },

    queueWorkspaceSave(document: WorkspaceDocument): Promise<unknown> {
      if (waitingSave !== null) {
        waitingSave.document = document;
        return waitingSave.result;
      }
      let result: Promise<unknown>;
      let tail: Promise<unknown>;
      if (saving) {
        let settleTail!: (save: Promise<unknown>) => void;
        tail = new Promise((resolve) => (settleTail = resolve));
        let resolve!: (value: unknown) => void;
        let reject!: (error: unknown) => void;
        result = new Promise((ok, fail) => ((resolve = ok), (reject = fail)));
        waitingSave = { document, result, resolve, reject, settleTail };
      } else {
        let body: string[];
        try {
          body = snapshot(document);
        } catch (error) {
          return Promise.reject(error);
        }
        result = tail = sendSave(body);
      }
      result.catch(() => {});
      tail.catch(() => {});
      saveTail = tail;
      return result;
    },

    waitForSaves,

    // Whether a save has been sent and not answered, or waits to be sent: a closing window then
    // holds the close for it, as a big document's save may take longer than the close would wait.
    savesUnderWay(): boolean {
      return saving || waitingSave !== null;
    },

    async saveCredential(id: string, secret: string): Promise<void> {
      await port.invoke("save_credential", { id, secret });
    },

    hasCredential: (id: string) => port.invoke<boolean>("has_credential", { id }),

    async updatePresentation(payload: PresentationPayload): Promise<void> {
      await port.invoke("update_presentation", { payload });
    },

    async openPresentation(payload: PresentationPayload): Promise<void> {
      await port.invoke("update_presentation", { payload });
      await port.invoke("open_presentation");
    },

    async completeText(connection: { id: string }, messages: Message[]): Promise<string> {
      await waitForSaves();
      return port.invoke<string>("complete_text", { connectionId: connection.id, messages });
    },

    startSpeechJob(
      connectionId: string,
      text: string,
      voice: string,
      onMessage: (event: SpeechEvent) => void,
      onError: (failure: unknown) => void,
    ): () => void {
      const requestId = crypto.randomUUID();
      const channel = port.createChannel<SpeechEvent>();
      let stopped = false;
      let started = false;
      const cancel = () => {
        port.invoke("cancel_speech", { requestId }).catch(() => {});
      };
      channel.onmessage = (event) => {
        if (!stopped) onMessage(event);
      };
      (async () => {
        try {
          await waitForSaves();
          if (stopped) return;
          await port.invoke("start_speech", { connectionId, requestId, text, voice, events: channel });
          started = true;
          if (stopped) cancel();
        } catch (failure) {
          if (!stopped) onError(failure);
        }
      })();
      return () => {
        if (stopped) return;
        stopped = true;
        channel.onmessage = () => {};
        if (started) cancel();
      };
    },

    async transcribeAudioFile(connectionId: string, file: File): Promise<string> {
      if (file.size === 0 || file.size > audioFileLimit) throw audioFileRefusal;
      const dot = file.name.lastIndexOf(".");
      const format = (dot < 0 ? file.name : file.name.slice(dot + 1)).toLowerCase();
      let dataUrl: string;
      try {
        dataUrl = await readAsDataUrl(file);
      } catch {
        throw audioReadFailure;
      }
      const audio = dataUrl.slice(dataUrl.indexOf(",") + 1);
      await waitForSaves();
      return port.invoke<string>("transcribe_audio", { connectionId, format, audio });
    },

    testFeishuCredentials: (appId: string) =>
      port.invoke<FeishuPermissionCheck>("test_feishu_credentials", { appId }),

    // Takes the file, or its bytes when the caller has read them already (they are sent as they
    // are, so the caller must not change them until the call settles).
    async savePdfAsset(id: string, file: Blob | Uint8Array): Promise<void> {
      // A typed array travels as binary; a plain array would become one JSON number per byte.
      const bytes = file instanceof Uint8Array ? file : new Uint8Array(await file.arrayBuffer());
      await port.invoke("save_pdf", { id, bytes });
    },

    // A PDF file staged while the caller reads it, and stored only by `save`, once the caller
    // knows the file is a deck it can read; `abandon` lets the staged bytes go instead (use one of
    // the two). Where the port copies the file itself, that copy starts at once and the parts are
    // not needed, and the native side checks the copy: `checked` fails when it refuses the file
    // (one whose streams decode beyond what the page can hold), and must settle before anything
    // of the file is decoded in the page. Else the caller hands each part it reads to `add`, which
    // takes the bytes at once (the caller may hand the buffer on).
    stagePdfAsset(id: string, file: Blob) {
      const copied = file.size > 0 ? port.stageFile?.(file) : undefined;
      if (copied) {
        const checked = copied.checked();
        checked.catch(() => {});
        return {
          checked,
          add: () => {},
          save: async () => void (await port.invoke("save_pdf", { id, bytes: copied })),
          abandon: () => copied.abandon(),
        };
      }
      const size = file.size;
      const staged = port.stageBytes?.(size);
      const whole = staged ? null : new Uint8Array(size);
      return {
        checked: Promise.resolve(),
        add: (offset: number, bytes: Uint8Array) => (staged ? staged.add(offset, bytes) : whole!.set(bytes, offset)),
        save: async () => void (await port.invoke("save_pdf", { id, bytes: staged ?? whole })),
        abandon: async () => staged?.abandon(),
      };
    },

    async loadPdfAsset(id: string): Promise<Blob> {
      const answer = await port.invoke("load_pdf", { id });
      return new Blob([toBytes(answer)], { type: "application/pdf" });
    },
  };
}

export type Bridge = ReturnType<typeof createBridge>;

/** True when the page runs inside the desktop shell; taken once, when the module loads. */
export const desktopRuntime: boolean = shell.isDesktop();

// The page's one bridge; the wrappers the pages call are its table's entries.
export const {
  loadInitialWorkspace,
  storedWorkspace,
  queueWorkspaceSave,
  waitForSaves,
  savesUnderWay,
  saveCredential,
  hasCredential,
  updatePresentation,
  openPresentation,
  completeText,
  startSpeechJob,
  transcribeAudioFile,
  testFeishuCredentials,
  savePdfAsset,
  stagePdfAsset,
  loadPdfAsset,
} = createBridge(desktopRuntime ? shell : previewPort());
