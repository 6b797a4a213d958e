// Pure rules of the project workspace: the working copy's patches, page arithmetic, readiness,
// the materials in use and the texts built from numbers and file names.
import type { ProjectDefaults } from "../lib/sample";
import { countScriptChars, speakingRate, trimText } from "../lib/text";
import type { Connection, Material, SessionEvent, Slide } from "../lib/document/schema";

export type WorkingCopy = ProjectDefaults;
export type ProjectPatch = Partial<WorkingCopy>;

export type WorkspaceView = "演讲项目" | "演讲资料";
export type Step = 0 | 1 | 2;
export type DialogName = "" | "project" | "generate" | "generate-all" | "listen" | "end" | "summary" | "leave";

// Fields the rehearsal check depends on: any value of them makes the check stale.
const checkedFields = ["slides", "meetingUrl", "groupId", "minutes", "materialIds", "projectMaterials", "notes"] as const;

export function patchClearsCheck(patch: ProjectPatch): boolean {
  if (checkedFields.some((field) => patch[field] !== undefined)) return true;
  return patch.title !== undefined && patch.title !== "";
}

export function clampPage(index: number, count: number): number {
  return Math.min(Math.max(0, index), Math.max(0, count - 1));
}

export function currentSlideOf(copy: Pick<WorkingCopy, "slides" | "page">): Slide {
  return copy.slides[copy.page] ?? copy.slides[0];
}

export function scriptsComplete(slides: readonly Slide[]): boolean {
  return slides.length > 0 && slides.every((slide) => trimText(slide.script) !== "");
}

export function withPageScript(slides: readonly Slide[], page: number, script: string): Slide[] {
  return slides.map((slide, index) => (index === page ? { ...slide, script } : slide));
}

export function withScripts(slides: readonly Slide[], scripts: readonly string[]): Slide[] {
  return slides.map((slide, index) => ({ ...slide, script: scripts[index] ?? slide.script }));
}

/**
 * The slides with a run's scripts written over them, or null when the deck the run was given has
 * been replaced since it began (an import landed meanwhile): those scripts belong to pages that
 * are gone, and the import's deck stands as imported.
 */
export function slidesWithGenerated(
  current: readonly Slide[],
  ranOn: readonly Slide[],
  scripts: readonly string[],
): Slide[] | null {
  return current === ranOn ? withScripts(current, scripts) : null;
}

/** A title typed into the project settings, as it is stored; a blank one is not stored at all. */
export function titleEdit(typed: string): ProjectPatch | null {
  return trimText(typed) === "" ? null : { title: typed };
}

export function connectionById(connections: readonly Connection[], id: string): Connection | undefined {
  return connections.find((connection) => connection.id === id);
}

// Referenced global materials in the library's order, then the project's own.
export function materialsInUse(
  library: readonly Material[],
  materialIds: readonly string[],
  projectMaterials: readonly Material[],
): Material[] {
  const wanted = new Set(materialIds);
  return [...library.filter((material) => wanted.has(material.id)), ...projectMaterials];
}

/** Minutes that a script count takes at the speaking rate, with one decimal. */
export function minutesText(chars: number): string {
  return (chars / speakingRate).toFixed(1);
}

export function scriptMinutes(script: string): string {
  return minutesText(countScriptChars(script));
}

/** The minutes field: the larger of 1 and the number typed, so an empty field gives 1. */
export function minutesFromField(value: string): number {
  const typed = Number(value);
  return Number.isFinite(typed) ? Math.max(1, typed) : 1;
}

export function isPdfFile(file: { name: string; type: string }): boolean {
  return file.type === "application/pdf" || file.name.toLowerCase().endsWith(".pdf");
}

export function titleFromFileName(name: string): string {
  return name.toLowerCase().endsWith(".pdf") ? name.slice(0, -4) : name;
}

export function meetingLinkValid(meetingUrl: string): boolean {
  const link = trimText(meetingUrl);
  if (link === "") return true;
  try {
    const url = new URL(link);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

export interface ReadinessInputs {
  checkDone: boolean;
  checking: boolean;
  ttsStatus: string;
  ttsConnection: Connection | undefined;
  speakerVoice: string;
  audioConfirmed: boolean;
  slides: readonly Slide[];
  meetingUrl: string;
}

export function isLiveReady(state: ReadinessInputs): boolean {
  const voice = trimText(state.speakerVoice) !== "" || trimText(state.ttsConnection?.voice ?? "") !== "";
  const ttsReady = state.ttsStatus === "已配置" && state.ttsConnection !== undefined && voice;
  return (
    state.checkDone &&
    !state.checking &&
    scriptsComplete(state.slides) &&
    ttsReady &&
    meetingLinkValid(state.meetingUrl) &&
    state.audioConfirmed
  );
}

/** The running record of a live talk, from its start to its end. */
export interface Recorder {
  id: string;
  startedAt: string;
  start: number;
  events: SessionEvent[];
  slides: Slide[];
  pdfAssetId: string;
  materials: Material[];
  notes: string;
}

export function pageEvent(recorder: Recorder, slides: readonly Slide[], page: number, id: string, now: number): SessionEvent {
  const slide = slides[page] ?? slides[0];
  return {
    id,
    at: Math.max(0, Math.floor((now - recorder.start) / 1000)),
    kind: "page",
    page,
    title: `第 ${page + 1} 页 · ${slide.title}`,
    text: slide.script,
  };
}

/** Failure texts: native ones as they came, the page's own with "Error: " before them. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return `Error: ${failure.message}`;
  return String(failure);
}
