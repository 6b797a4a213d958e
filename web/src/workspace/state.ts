// The project workspace's state and its rules: what each part of the frame shows, derived from
// the state, and the transitions of the state, each a pure function taking the state and
// returning the next one. The model (model.ts) composes them with the side effects.
import type { Material, SessionEvent, Slide } from "../lib/document/schema";
import type { PdfDocument } from "../lib/pdf/render";
import { defaultProjectData, type ProjectDefaults } from "../lib/sample";
import { withEvent } from "./live";
import {
  clampPage,
  connectionById,
  currentSlideOf,
  isLiveReady,
  materialsInUse,
  patchClearsCheck,
  slidesWithGenerated,
  titleFromFileName,
  withPageScript,
  type DialogName,
  type ProjectPatch,
  type Recorder,
  type Step,
  type WorkingCopy,
  type WorkspaceView,
} from "./project";

export const previewScale = 1.6;

export interface WorkspaceState {
  workingCopy: WorkingCopy;
  confirmed: boolean;
  /** The global materials, as the shell last handed them. */
  library: Material[];
  workspaceView: WorkspaceView;
  step: Step;
  dialog: DialogName;
  notice: string;
  pdfDocument: PdfDocument | null;
  importing: boolean;
  importProgress: string;
  /** Counts the preview's draws: each one is sent on to the audience window. */
  previewVersion: number;
  /** The page the preview last drew, which the cards around it follow (see ShownPage). */
  previewPage: number;

  // Rehearsal.
  speakerVoice: string;
  checkDone: boolean;
  checking: boolean;
  ttsStatus: string;
  audioConfirmed: boolean;
  shareHelpOpen: boolean;

  // The live talk.
  narrating: boolean;
  pageProgress: number;
  elapsedSeconds: number;
  narrationError: string;
  /** The running record of the talk, from its start to its end. */
  recorder: Recorder | null;
  pagesReached: number;
}

/**
 * How the parts of the model (the import, the talk, the audience sync) reach its state: read as
 * it stands when they run, changed through the model's one `set`, which draws a change only when
 * it changes something.
 */
export interface WorkspaceStore {
  getState: () => WorkspaceState;
  set: (change: Partial<WorkspaceState> | ((current: WorkspaceState) => WorkspaceState)) => void;
  showNotice: (text: string) => void;
  /** False once the workspace has closed: nothing may land then. */
  isOpen: () => boolean;
}

export function initialWorkspaceState(initialData: ProjectDefaults, library: Material[]): WorkspaceState {
  const { confirmed, ...workingCopy } = { ...defaultProjectData, ...initialData };
  return {
    workingCopy,
    confirmed: confirmed === true,
    library,
    workspaceView: "演讲项目",
    step: 0,
    dialog: "",
    notice: "",
    pdfDocument: null,
    importing: false,
    importProgress: "",
    previewVersion: 0,
    previewPage: workingCopy.page,
    speakerVoice: connectionById(initialData.connections, initialData.bindings.tts)?.voice ?? "",
    checkDone: false,
    checking: false,
    ttsStatus: "",
    audioConfirmed: false,
    shareHelpOpen: false,
    narrating: false,
    pageProgress: 0,
    elapsedSeconds: 0,
    narrationError: "",
    recorder: null,
    pagesReached: 0,
  };
}

// What the state shows.

export const currentSlide = (state: WorkspaceState) => currentSlideOf(state.workingCopy);

export const ttsConnection = (state: WorkspaceState) =>
  connectionById(state.workingCopy.connections, state.workingCopy.bindings.tts);

export const recording = (state: WorkspaceState) => state.recorder !== null;

export function liveReady(state: WorkspaceState): boolean {
  return isLiveReady({
    checkDone: state.checkDone,
    checking: state.checking,
    ttsStatus: state.ttsStatus,
    ttsConnection: ttsConnection(state),
    speakerVoice: state.speakerVoice,
    audioConfirmed: state.audioConfirmed,
    slides: state.workingCopy.slides,
    meetingUrl: state.workingCopy.meetingUrl,
  });
}

/** The materials in use: referenced global ones in library order, then the project's own. */
export const materials = (state: WorkspaceState) =>
  materialsInUse(state.library, state.workingCopy.materialIds, state.workingCopy.projectMaterials);

/** Whether a PDF preview is on screen: the prepare and live steps of the project view. */
export const previewShown = (state: WorkspaceState) =>
  state.pdfDocument !== null && state.workspaceView === "演讲项目" && state.step !== 1;

// The page the cards show around the preview: it follows a turn once the preview holds the new
// page, so the window first paints the slide alone and then the counter, thumbnails and script;
// a slow or failed draw holds the cards back only briefly (see the model's cardsLag).
export interface ShownPage {
  page: number;
  slide: Slide;
}

export function shownPage(state: WorkspaceState): ShownPage {
  const { slides, page } = state.workingCopy;
  const index = previewShown(state) ? clampPage(state.previewPage, slides.length) : page;
  return { page: index, slide: slides[index] ?? currentSlide(state) };
}

/** Whether the cards wait for the preview's draw of the current page. */
export const cardsLagging = (state: WorkspaceState) => previewShown(state) && state.previewPage !== state.workingCopy.page;

// Transitions.

/**
 * The state with the preview page kept on the current page while no preview is shown, so that
 * the cards follow turns at once there; every change goes through it.
 */
export function withPreviewFollowing(state: WorkspaceState): WorkspaceState {
  if (previewShown(state) || state.previewPage === state.workingCopy.page) return state;
  return { ...state, previewPage: state.workingCopy.page };
}

/** The working copy with `patch` applied; a patch of what the rehearsal check read makes it stale. */
export function withProjectPatch(state: WorkspaceState, patch: ProjectPatch): WorkspaceState {
  const next = { ...state, workingCopy: { ...state.workingCopy, ...patch } };
  return patchClearsCheck(patch) ? { ...next, checkDone: false } : next;
}

/** The script of page `page` edited: the confirmation no longer holds. */
export function withEditedScript(state: WorkspaceState, text: string, page: number): WorkspaceState {
  return { ...withProjectPatch(state, { slides: withPageScript(state.workingCopy.slides, page, text) }), confirmed: false };
}

/** A turn to `target`: its page starts unplayed, and a running talk notes it as `event` makes it. */
export function withPageTurn(
  state: WorkspaceState,
  target: number,
  event: (recorder: Recorder, slides: readonly Slide[]) => SessionEvent,
): WorkspaceState {
  const { slides } = state.workingCopy;
  const turned = { ...withProjectPatch(state, { page: target }), narrationError: "", pageProgress: 0 };
  return turned.recorder ? { ...turned, recorder: withEvent(turned.recorder, event(turned.recorder, slides)) } : turned;
}

/** A deck read and stored under `assetId`: its first page, in the prepare step, unconfirmed. */
export function withImportedDeck(
  state: WorkspaceState,
  deck: { document: PdfDocument; slides: Slide[] },
  fileName: string,
  assetId: string,
): WorkspaceState {
  const copy = withProjectPatch(
    { ...state, pdfDocument: deck.document },
    { pdfAssetId: assetId, pdfName: fileName, title: titleFromFileName(fileName), slides: deck.slides, page: 0 },
  );
  return { ...copy, confirmed: false, checkDone: false, narrating: false, step: 0 };
}

/**
 * A generation run's scripts written over the deck it ran on, the dialog closed; null when that
 * deck has been replaced since (an import landed meanwhile), which then stands as imported.
 */
export function withGenerated(state: WorkspaceState, scripts: readonly string[], ranOn: readonly Slide[]): WorkspaceState | null {
  const generated = slidesWithGenerated(state.workingCopy.slides, ranOn, scripts);
  if (!generated) return null;
  return { ...withProjectPatch(state, { slides: generated }), confirmed: false, checkDone: false, dialog: "" };
}

/** Where a click on the step bar leads: the step shown next and the notice it gives, if any. */
export function stepChoice(state: WorkspaceState, index: Step): { step?: Step; notice?: string } {
  if (recording(state) && index !== 2) return { notice: "请先结束当前演讲，再返回准备或彩排" };
  if (index === 2 && state.step !== 2) return { step: 1, notice: liveReady(state) ? "请从彩排页开始主讲" : "请先通过彩排检查" };
  return { step: index };
}
