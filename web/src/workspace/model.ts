// The model of one opened project: its state (state.ts) behind a subscribe/getState store, and
// the operations that change it. Every operation reads the state as it stands when it runs, so
// a click in the moment after a change that is not drawn yet (a turn the narration has just
// made, a deck just imported) acts on that change, not on the last render. A fresh model is
// made for every opening of a project.
import {
  hasCredential,
  openPresentation,
  savesUnderWay,
  stagePdfAsset,
  updatePresentation,
  waitForSaves,
  type PresentationPayload,
} from "../lib/bridge/bridge";
import { shell } from "../lib/bridge/native";
import { nowIso } from "../lib/clock";
import { newId, type Material, type Slide } from "../lib/document/schema";
import { openPdfAsset } from "../lib/pdf/asset";
import { readDeck, streamPdfFile, type ReadDeck } from "../lib/pdf/import";
import { importRefusal, noteImportUnderWay } from "../lib/pdf/interrupted";
import { drawAhead, type PdfDocument } from "../lib/pdf/render";
import { countScriptChars, trimText } from "../lib/text";
import { ensureAudioContext } from "../speech/audio-context";
import { failureText } from "../speech/failure";
import type { WorkspaceProps } from "./hosting";
import { endedTalk, liveEvent, newRecorder, pageEventTitle, withEvent, type RecordedKind } from "./live";
import { createNotice } from "./notice";
import {
  clampPage,
  currentSlideOf,
  isPdfFile,
  minutesText,
  pageEvent,
  scriptsComplete,
  type DialogName,
  type ProjectPatch,
  type Step,
  type WorkspaceView,
} from "./project";
import {
  cardsLagging,
  currentSlide,
  initialWorkspaceState,
  liveReady,
  materials,
  previewScale,
  previewShown,
  stepChoice,
  ttsConnection,
  withEditedScript,
  withGenerated,
  withImportedDeck,
  withPageTurn,
  withPreviewFollowing,
  withProjectPatch,
  type WorkspaceState,
} from "./state";


// How long the cards around the preview may wait for its draw after a turn.
const cardsLag = 100;

/** The narration of the live talk, which runs in the view (it follows the drawn page). */
export interface NarrationPort {
  /** Stops the speech of the current page. */
  stop: () => void;
  /** Starts the speech of `page` before the turn to it is drawn. */
  startAhead: (page: number, text: string) => void;
}

/** What of the shell's hand-over the model itself works with. */
export type WorkspaceHost = Pick<WorkspaceProps, "projectId" | "initialData" | "library" | "onSave" | "onRecord">;

export type WorkspaceModel = ReturnType<typeof createWorkspaceModel>;

export function createWorkspaceModel(host: WorkspaceHost) {
  let state = initialWorkspaceState(host.initialData, host.library);
  const listeners = new Set<() => void>();
  let open = true;
  // Ends a running import's read when the workspace closes.
  const closing = new AbortController();
  // What was last handed back, and what the audience window and the timers were last given.
  let handed: { copy: WorkspaceState["workingCopy"]; confirmed: boolean } | null = null;
  let presented: readonly unknown[] | null = null;
  let shownDocument: PdfDocument | null = null;
  let lagTimer: ReturnType<typeof setTimeout> | undefined;
  let tickTimer: ReturnType<typeof setInterval> | undefined;
  let narration: NarrationPort = { stop: () => {}, startAhead: () => {} };
  // Set from the first start of the talk until its end, so a second click during the first
  // start's wait for the audio output makes no second recorder.
  let started = false;

  const getState = () => state;
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  };
  // A change that changes nothing is no change: nothing is drawn again.
  const set = (change: Partial<WorkspaceState> | ((current: WorkspaceState) => WorkspaceState)) => {
    let next: WorkspaceState;
    if (typeof change === "function") next = change(state);
    else {
      const keys = Object.keys(change) as (keyof WorkspaceState)[];
      if (keys.every((key) => Object.is(state[key], change[key]))) return;
      next = { ...state, ...change };
    }
    next = withPreviewFollowing(next);
    if (next === state) return;
    state = next;
    for (const listener of listeners) listener();
  };

  const notice = createNotice((text) => set({ notice: text }));
  const showNotice = (text: string) => notice.show(text);

  const updateProject = (patch: ProjectPatch) => set((current) => withProjectPatch(current, patch));

  // Every change of the working copy or of the confirmation is handed back whole, and once on
  // opening (which refreshes the project's time of last edit); a keystroke's change already from
  // its handler, ahead of its own render, so that the render then finds nothing new to hand back.
  // The shell queues the save at once: what that costs ahead of the key's paint is the
  // serialiser's check of the unchanged records and a small first piece of the body; the rest of
  // the body leaves in later tasks.
  const handBack = () => {
    const { workingCopy: copy, confirmed } = state;
    if (handed?.copy === copy && handed.confirmed === confirmed) return;
    handed = { copy, confirmed };
    host.onSave({ ...copy, confirmed });
  };

  const payload = (shown: WorkspaceState): PresentationPayload => ({
    title: shown.workingCopy.title,
    slide: currentSlide(shown),
    page: shown.workingCopy.page,
    pdfAssetId: shown.workingCopy.pdfAssetId,
  });

  // The audience window gets the page, the document, the step and each new draw of the preview,
  // as drawn.
  const present = (drawn: WorkspaceState) => {
    const shown = [drawn.workingCopy.page, drawn.pdfDocument, drawn.step, drawn.previewVersion];
    if (presented && shown.every((value, index) => value === presented![index])) return;
    presented = shown;
    updatePresentation(payload(drawn)).catch(() => showNotice("演示窗口同步失败，请重新打开"));
  };

  const openAudienceWindow = () => {
    openPresentation(payload(state)).catch(() => showNotice("无法打开演示窗口，请重试"));
  };

  // A replaced or abandoned document is released once everything drawing from it has stopped:
  // after the render that took it off the screen.
  const releaseReplaced = (drawn: WorkspaceState) => {
    if (drawn.pdfDocument === shownDocument) return;
    const replaced = shownDocument;
    shownDocument = drawn.pdfDocument;
    if (replaced) setTimeout(() => replaced.destroy(), 0);
  };

  // However slow the preview's draw, the cards show the current page at most `cardsLag` ms after
  // a turn; a failed draw brings them at once.
  const followLag = (drawn: WorkspaceState) => {
    const lagging = cardsLagging(drawn);
    if (lagging === (lagTimer !== undefined)) return;
    clearTimeout(lagTimer);
    lagTimer = lagging
      ? setTimeout(() => {
          lagTimer = undefined;
          set({ previewPage: state.workingCopy.page });
        }, cardsLag)
      : undefined;
  };

  const followClock = (drawn: WorkspaceState) => {
    const ticking = drawn.step === 2 && drawn.narrating;
    if (ticking === (tickTimer !== undefined)) return;
    clearInterval(tickTimer);
    const tick = () => set((current) => ({ ...current, elapsedSeconds: current.elapsedSeconds + 1 }));
    tickTimer = ticking ? setInterval(tick, 1000) : undefined;
  };

  /**
   * After each render of the workspace, with the state it drew: what that render shows goes on
   * to the audience window and the timers, and the working copy as it now stands is handed back.
   */
  const rendered = (drawn: WorkspaceState) => {
    if (!open) return;
    releaseReplaced(drawn);
    handBack();
    present(drawn);
    followLag(drawn);
    followClock(drawn);
  };

  // The stored PDF is opened once per opening and kept while the workspace lives, and again
  // after a refused import, whose read ended the worker it was open on.
  const openStoredPdf = (id: string) =>
    (async () => {
      const doc = await openPdfAsset(id);
      if (open) set({ pdfDocument: doc });
      else doc.destroy();
    })().catch(() => open && showNotice("本地 PDF 读取失败，请重新导入"));

  // `index` may come from the render before a turn that is already made (a click right after the
  // narration turned the page): compared with the page as it now stands, not with that render's.
  const goToPage = (index: number) => {
    const { slides, page } = state.workingCopy;
    const target = clampPage(index, slides.length);
    if (target === page) return;
    // The preview's draw of the new page starts now, before the turn itself reaches the window.
    if (previewShown(state)) drawAhead(state.pdfDocument!, target + 1, previewScale);
    narration.stop();
    set((current) => withPageTurn(current, target, (recorder, slides) => pageEvent(recorder, slides, target, newId(), Date.now())));
  };

  // `index`: the page the edit was made on, which the editor may still show for a moment after a
  // turn (see ShownPage).
  const setPageScript = (text: string, index?: number) => {
    set((current) => withEditedScript(current, text, index ?? current.workingCopy.page));
    handBack();
  };

  const setStep = (step: Step) => set({ step });
  const setDialog = (dialog: DialogName) => set({ dialog });
  const setWorkspaceView = (workspaceView: WorkspaceView) => set({ workspaceView });

  const selectStep = (index: Step) => {
    const { step, notice } = stepChoice(state, index);
    if (notice) showNotice(notice);
    if (step !== undefined) setStep(step);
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
      if (!open) return void (stop(), await store.abandon());
      // Progress is drawn at most every 250 ms: each redraw repaints the window, which costs more
      // than reading a page.
      let shownAt = 0;
      let deck: ReadDeck;
      try {
        deck = await readDeck(
          source,
          (done, total) => {
            const now = performance.now();
            if (!open || (now - shownAt < 250 && done < total)) return;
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
        const shown = state.workingCopy.pdfAssetId;
        if (open && shown) openStoredPdf(shown);
        await store.abandon();
        throw failure;
      }
      if (!open) {
        deck.document.destroy();
        return void (await store.abandon());
      }
      try {
        await store.save();
      } catch (failure) {
        deck.document.destroy();
        throw failure;
      }
      if (!open) return void deck.document.destroy();
      set((current) => withImportedDeck(current, deck, file.name, assetId));
      showNotice(`已在本地导入 ${deck.slides.length} 页，尚未生成讲稿`);
    } catch {
      if (open) showNotice(importRefusal);
    } finally {
      ended();
      if (open) set({ importing: false, importProgress: "" });
    }
  };

  const confirmScripts = () => {
    if (!scriptsComplete(state.workingCopy.slides)) return showNotice("请先补齐所有页面的讲稿");
    set({ confirmed: true });
    showNotice("已确认所有逐页讲稿");
  };

  // Acts on the working copy as it stands when the run ends, not as it stood at the click: a deck
  // imported since the run began is not overwritten.
  const onGenerated = (scripts: string[], ranOn: readonly Slide[]) => {
    const generated = withGenerated(state, scripts, ranOn);
    if (!generated) return;
    set(generated);
    const chars = scripts.reduce((sum, script) => sum + countScriptChars(script), 0);
    showNotice(`讲稿已生成，整场预计 ${minutesText(chars)} 分钟，请审阅确认`);
  };

  // Rehearsal.

  const runRehearsalCheck = async () => {
    set({ checking: true });
    const connection = ttsConnection(state);
    try {
      let status = "缺少语音连接";
      if (connection) {
        const stored = await hasCredential(connection.id);
        const voice = trimText(state.speakerVoice) || trimText(connection.voice ?? "");
        status = !stored ? "缺少 API Key" : voice ? "已配置" : "缺少音色";
      }
      set({ ttsStatus: status, checkDone: true });
    } catch {
      set({ checkDone: false });
      showNotice("无法读取语音服务配置，请重试");
    } finally {
      set({ checking: false });
    }
  };

  const changeVoice = (voice: string) => set({ speakerVoice: voice, audioConfirmed: false, checkDone: false });
  const setAudioConfirmed = (audioConfirmed: boolean) => set({ audioConfirmed });
  const setShareHelpOpen = (shareHelpOpen: boolean) => set({ shareHelpOpen });

  // The live talk: every control and narration callback acts on the talk as it is when it runs.

  const record = (kind: RecordedKind, title: string, text = "", page?: number) => {
    const { recorder, workingCopy } = state;
    if (!recorder) return;
    set({ recorder: withEvent(recorder, liveEvent(recorder, kind, title, text, page ?? workingCopy.page, Date.now())) });
  };

  const startLive = async () => {
    if (!liveReady(state)) {
      showNotice("请先通过彩排检查");
      setStep(1);
      return;
    }
    try {
      await ensureAudioContext();
    } catch (failure) {
      showNotice(`无法启动音频输出 · ${failureText(failure)}`);
      return;
    }
    const { workingCopy: copy, recorder: running } = state;
    if (running || started) return;
    started = true;
    const recorder = newRecorder(Date.now(), copy, materials(state));
    const first = liveEvent(recorder, "page", pageEventTitle(copy.slides, copy.page), currentSlideOf(copy).script, copy.page, recorder.start);
    set({ narrationError: "", recorder: withEvent(recorder, first), elapsedSeconds: 0, step: 2, narrating: true, pageProgress: 0 });
    showNotice("正在准备本机主讲");
  };

  const endLive = () => {
    narration.stop();
    set({ narrating: false, step: 0 });
    const { recorder, workingCopy: copy } = state;
    if (recorder) {
      // Taken out first: an end that comes again before this one is drawn records nothing.
      set({ recorder: null });
      const { record, pagesReached } = endedTalk(recorder, copy.page, host.projectId, copy.title, Date.now());
      set({ pagesReached });
      host.onRecord(record);
    }
    started = false;
    setDialog("summary");
  };

  const togglePause = () => {
    const { narrating } = state;
    if (narrating) {
      record("pause", "暂停讲解");
      narration.stop();
    } else {
      record("resume", "继续讲解", currentSlide(state).script);
    }
    set({ narrationError: "", narrating: !narrating });
  };

  const takeOver = () => {
    record("takeover", "人工接管");
    narration.stop();
    set({ narrating: false });
    showNotice("已人工接管，继续后从当前页开头重新播报");
  };

  // The end of the current page's speech: on to the next page, or the end of the talk.
  const narrationEnded = () => {
    const { page, slides } = state.workingCopy;
    if (page < slides.length - 1) {
      // The next page's speech is requested from the end event itself, before the turn renders.
      narration.startAhead(page + 1, slides[page + 1].script);
      goToPage(page + 1);
    } else {
      endLive();
    }
  };

  const narrationFailed = (message: string) => set({ narrationError: message, narrating: false });
  const setPageProgress = (pageProgress: number) => set({ pageProgress });
  const setNarrating = (narrating: boolean) => set({ narrating });
  const attachNarration = (port: NarrationPort) => void (narration = port);

  // The preview and the cards that follow it.

  /** The preview holds page `drawn`: the cards follow, unless the turns have since left it. */
  const previewDrawn = (drawn: number) => {
    if (drawn === state.workingCopy.page) set({ previewPage: drawn });
    set((current) => ({ ...current, previewVersion: current.previewVersion + 1 }));
  };
  const previewFailed = (failed: number) => {
    set({ previewPage: failed });
    showNotice("页面预览失败，请重新导入 PDF");
  };
  /** The cards take the current page at once (the editor took the focus during a lag). */
  const catchUpPreview = () => set({ previewPage: state.workingCopy.page });

  const setLibrary = (library: Material[]) => set({ library });

  // The project's materials.
  const referenceMaterial = (id: string) => updateProject({ materialIds: [...state.workingCopy.materialIds, id] });
  const dropMaterialReference = (id: string) =>
    updateProject({ materialIds: state.workingCopy.materialIds.filter((entry) => entry !== id) });
  const saveProjectMaterial = (material: Material) =>
    updateProject({
      projectMaterials: [...state.workingCopy.projectMaterials.filter((entry) => entry.id !== material.id), { ...material, updatedAt: nowIso() }],
    });
  const removeProjectMaterial = (id: string) =>
    updateProject({ projectMaterials: state.workingCopy.projectMaterials.filter((entry) => entry.id !== id) });

  /**
   * Opens the workspace: hands the project back once, opens the stored PDF and shows the page in
   * the audience window, in that order. Returns the close, which ends a running import, the
   * timers and the notice, and releases the document.
   */
  const openWorkspace = () => {
    handBack();
    const id = host.initialData.pdfAssetId;
    if (id) openStoredPdf(id);
    shownDocument = state.pdfDocument;
    present(state);
    // Closing the window during the talk ends it as the end button does; the shell keeps the
    // window's page until the record's save has been answered, however long it takes (a crash
    // still loses the talk).
    const unlisten = shell.onCloseRequested(async () => {
      if (!state.recorder) return;
      endLive();
      const saves = waitForSaves().catch(() => {});
      await (savesUnderWay() ? shell.holdClose(saves) : saves);
    });
    return () => {
      open = false;
      closing.abort();
      unlisten();
      notice.dispose();
      clearTimeout(lagTimer);
      clearInterval(tickTimer);
      const last = shownDocument;
      if (last) setTimeout(() => last.destroy(), 0);
    };
  };

  return {
    getState,
    subscribe,
    open: openWorkspace,
    rendered,
    showNotice,
    updateProject,
    handBack,
    openAudienceWindow,
    goToPage,
    setPageScript,
    setStep,
    setDialog,
    setWorkspaceView,
    selectStep,
    importPdf,
    confirmScripts,
    onGenerated,
    runRehearsalCheck,
    changeVoice,
    setAudioConfirmed,
    setShareHelpOpen,
    startLive,
    endLive,
    togglePause,
    takeOver,
    narrationEnded,
    narrationFailed,
    setPageProgress,
    setNarrating,
    attachNarration,
    previewDrawn,
    previewFailed,
    catchUpPreview,
    setLibrary,
    referenceMaterial,
    dropMaterialReference,
    saveProjectMaterial,
    removeProjectMaterial,
  };
}
