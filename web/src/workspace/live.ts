// The live talk's record: the recorder that notes page turns and control actions, and the session
// record it becomes at the end. The model (model.ts) runs the talk with them.
import type { SessionEvent, SessionRecord, Slide } from "../lib/document/schema";
import { distinctPages, newId, type Material } from "../lib/document/schema";
import type { Recorder } from "./project";

export type RecordedKind = "page" | "pause" | "resume" | "takeover" | "end";

export function newRecorder(
  start: number,
  copy: { slides: readonly Slide[]; pdfAssetId: string; notes: string },
  materials: readonly Material[],
  id = newId(),
): Recorder {
  return {
    id,
    startedAt: new Date(start).toISOString(),
    start,
    events: [],
    slides: structuredClone([...copy.slides]),
    pdfAssetId: copy.pdfAssetId,
    materials: structuredClone([...materials]),
    notes: copy.notes,
  };
}

export function liveEvent(
  recorder: Recorder,
  kind: RecordedKind,
  title: string,
  text: string,
  page: number,
  now: number,
  id = newId(),
): SessionEvent {
  return { id, at: Math.max(0, Math.floor((now - recorder.start) / 1000)), kind, title, text, page };
}

export function pageEventTitle(slides: readonly Slide[], page: number): string {
  return `第 ${page + 1} 页 · ${(slides[page] ?? slides[0]).title}`;
}

/** The recorder with `event` noted last; the recorder given stays as it was. */
export function withEvent(recorder: Recorder, event: SessionEvent): Recorder {
  return { ...recorder, events: [...recorder.events, event] };
}

/**
 * The talk ended at `end` while on `page`: its record, the end event last, and the number of
 * distinct pages it reached.
 */
export function endedTalk(
  recorder: Recorder,
  page: number,
  projectId: string,
  title: string,
  end: number,
  id = newId(),
): { record: SessionRecord; pagesReached: number } {
  const finished = withEvent(recorder, liveEvent(recorder, "end", "演讲结束", "", page, end, id));
  return { record: sessionRecord(finished, projectId, title, end), pagesReached: distinctPages(finished.events) };
}

export function sessionRecord(recorder: Recorder, projectId: string, title: string, end: number): SessionRecord {
  return {
    id: recorder.id,
    projectId,
    title,
    startedAt: recorder.startedAt,
    duration: Math.max(1, Math.floor((end - recorder.start) / 1000)),
    events: recorder.events,
    slides: recorder.slides,
    pdfAssetId: recorder.pdfAssetId,
    materials: recorder.materials,
    notes: recorder.notes,
    demo: false,
    mode: "本机主讲",
  };
}
