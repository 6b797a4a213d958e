// The model of one opened project: its state (state.ts) behind a subscribe/getState store, and
// the operations that change it. Every operation reads the state as it stands when it runs, so
// a click in the moment after a change that is not drawn yet (a turn the narration has just
// made, a deck just imported) acts on that change, not on the last render. A fresh model is
// made for every opening of a project. Its parts by job: the PDF's open and import
// (deck-import.ts), the live talk (talk.ts) and the audience window (audience-sync.ts).
import { hasCredential, savesUnderWay, waitForSaves } from "../lib/bridge/bridge";
import { shell } from "../lib/bridge/native";
import { nowIso } from "../lib/clock";
import { newId, type Material, type Slide } from "../lib/document/schema";
import { drawAhead, type PdfDocument } from "../lib/pdf/render";
import { countScriptChars, trimText } from "../lib/text";
import { createAudienceSync } from "./audience-sync";
import { createDeckImport } from "./deck-import";
import type { WorkspaceProps } from "./hosting";
import { createNotice } from "./notice";
import {
  clampPage,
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
  initialWorkspaceState,
  previewScale,
  previewShown,
  stepChoice,
  ttsConnection,
  withEditedScript,
  withGenerated,
  withPageTurn,
  withPreviewFollowing,
  withProjectPatch,
  type WorkspaceState,
  type WorkspaceStore,
} from "./state";
import { createTalk } from "./talk";

// How long the cards around the preview may wait for its draw after a turn.
const cardsLag = 100;

/** What of the shell's hand-over the model itself works with. */
export type WorkspaceHost = Pick<WorkspaceProps, "projectId" | "initialData" | "library" | "onSave" | "onRecord">;

export type WorkspaceModel = ReturnType<typeof createWorkspaceModel>;

export function createWorkspaceModel(host: WorkspaceHost) {
  let state = initialWorkspaceState(host.initialData, host.library);
  const listeners = new Set<() => void>();
  let open = true;
  // What was last handed back, and the document on screen.
  let handed: { copy: WorkspaceState["workingCopy"]; confirmed: boolean } | null = null;
  let shownDocument: PdfDocument | null = null;
  let lagTimer: ReturnType<typeof setTimeout> | undefined;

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

  const store: WorkspaceStore = { getState, set, showNotice, isOpen: () => open };
  const audience = createAudienceSync(store);
  const deck = createDeckImport(store);
  // The talk's page turns are the workspace's own (goToPage, below).
  const talk = createTalk(store, host, { goToPage: (index) => goToPage(index) });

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

  /**
   * After each render of the workspace, with the state it drew: what that render shows goes on
   * to the audience window and the timers, and the working copy as it now stands is handed back.
   */
  const rendered = (drawn: WorkspaceState) => {
    if (!open) return;
    releaseReplaced(drawn);
    handBack();
    audience.present(drawn);
    followLag(drawn);
    talk.followClock(drawn);
  };

  // `index` may come from the render before a turn that is already made (a click right after the
  // narration turned the page): compared with the page as it now stands, not with that render's.
  const goToPage = (index: number) => {
    const { slides, page } = state.workingCopy;
    const target = clampPage(index, slides.length);
    if (target === page) return;
    // The preview's draw of the new page starts now, before the turn itself reaches the window.
    if (previewShown(state)) drawAhead(state.pdfDocument!, target + 1, previewScale);
    talk.stopNarration();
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
    if (id) deck.openStoredPdf(id);
    shownDocument = state.pdfDocument;
    audience.present(state);
    // Closing the window during the talk ends it as the end button does; the shell keeps the
    // window's page until the record's save has been answered, however long it takes (a crash
    // still loses the talk).
    const unlisten = shell.onCloseRequested(async () => {
      if (!state.recorder) return;
      talk.endLive();
      const saves = waitForSaves().catch(() => {});
      await (savesUnderWay() ? shell.holdClose(saves) : saves);
    });
    return () => {
      open = false;
      deck.close();
      unlisten();
      notice.dispose();
      clearTimeout(lagTimer);
      talk.stopClock();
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
    openAudienceWindow: audience.openAudienceWindow,
    goToPage,
    setPageScript,
    setStep,
    setDialog,
    setWorkspaceView,
    selectStep,
    importPdf: deck.importPdf,
    confirmScripts,
    onGenerated,
    runRehearsalCheck,
    changeVoice,
    setAudioConfirmed,
    setShareHelpOpen,
    startLive: talk.startLive,
    endLive: talk.endLive,
    togglePause: talk.togglePause,
    takeOver: talk.takeOver,
    narrationEnded: talk.narrationEnded,
    narrationFailed: talk.narrationFailed,
    setPageProgress: talk.setPageProgress,
    setNarrating: talk.setNarrating,
    attachNarration: talk.attachNarration,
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
