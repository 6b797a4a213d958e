// What the workspace hands to the content of its steps and dialogs: its working state, with
// setters for the rehearsal and live state those steps own.
import type { MutableRefObject } from "react";
import type { PdfDocument } from "../lib/pdf/render";
import type { Connection, Material, SessionRecord, Slide } from "../lib/document/schema";
import type { DialogName, ProjectPatch, Recorder, Step, WorkingCopy } from "./project";

export interface WorkspaceApi {
  workingCopy: WorkingCopy;
  library: Material[];
  page: number;
  slides: Slide[];
  currentSlide: Slide;
  step: Step;
  dialog: DialogName;
  pdfDocument: PdfDocument | null;
  ttsConnection: Connection | undefined;
  confirmed: boolean;
  scriptsComplete: boolean;
  recording: boolean;
  liveReady: boolean;
  /** The materials in use: referenced global ones in library order, then the project's own. */
  materials: Material[];

  updateProject: (patch: ProjectPatch) => void;
  showNotice: (text: string) => void;
  goToPage: (index: number) => void;
  setStep: (step: Step) => void;
  setDialog: (dialog: DialogName) => void;
  openAudienceWindow: () => void;
  onRecord: (session: SessionRecord) => void;
  onBack: () => void;

  // Rehearsal state.
  checkDone: boolean;
  setCheckDone: (value: boolean) => void;
  checking: boolean;
  setChecking: (value: boolean) => void;
  ttsStatus: string;
  setTtsStatus: (value: string) => void;
  audioConfirmed: boolean;
  setAudioConfirmed: (value: boolean) => void;
  shareHelpOpen: boolean;
  setShareHelpOpen: (value: boolean) => void;
  speakerVoice: string;
  setSpeakerVoice: (value: string) => void;

  // Live state.
  narrating: boolean;
  setNarrating: (value: boolean) => void;
  pageProgress: number;
  setPageProgress: (value: number) => void;
  elapsedSeconds: number;
  setElapsedSeconds: (value: number | ((current: number) => number)) => void;
  narrationError: string;
  setNarrationError: (value: string) => void;
  recorder: Recorder | null;
  setRecorder: (value: Recorder | null) => void;
  /**
   * The working copy and the running record as every change made so far left them, also before
   * those changes are rendered: what the live controls and the narration's callbacks act on.
   */
  current: () => { copy: WorkingCopy; recorder: Recorder | null };
  pagesReached: number;
  setPagesReached: (value: number) => void;
  /** Set by the live step: stops the narration of the current page (page turns call it). */
  stopNarration: MutableRefObject<() => void>;
}
