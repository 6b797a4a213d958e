// The live talk: the recorder that notes page turns and control actions, the session record it
// becomes at the end, and the hook that runs the narration, the clock and the controls for the
// workspace. The hook lives at the workspace's level, so the talk goes on while another view of
// the workspace (the materials) is shown.
import { useEffect, useRef } from "react";
import { savesUnderWay, waitForSaves } from "../lib/bridge/bridge";
import { shell } from "../lib/bridge/native";
import type { SessionEvent, SessionRecord, Slide } from "../lib/document/schema";
import { distinctPages, newId, type Material } from "../lib/document/schema";
import { trimText } from "../lib/text";
import { ensureAudioContext } from "../speech/audio-context";
import { failureText } from "../speech/failure";
import { useNarration } from "../speech/useNarration";
import { currentSlideOf, type Recorder } from "./project";
import type { WorkspaceApi } from "./step-props";

type RecordedKind = "page" | "pause" | "resume" | "takeover" | "end";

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

export interface LiveControls {
  loading: boolean;
  metrics: ReturnType<typeof useNarration>["metrics"];
  startLive: () => Promise<void>;
  endLive: () => void;
  togglePause: () => void;
  takeOver: () => void;
  onHistory: () => void;
}

/** Narration, clock and controls of the live step; called once by the workspace frame. */
export function useLive(api: WorkspaceApi, projectId: string, onHistory: () => void): LiveControls {
  // Every control and narration callback acts on the workspace as it is when it runs: the page,
  // the slides and the record through `current()`, which also holds changes not yet rendered
  // (a turn the narration has just made), the rest as last rendered.
  const latest = useRef(api);
  latest.current = api;
  // Set from the first start until the end, so a second click during the first start's wait
  // for the audio output makes no second recorder.
  const started = useRef(false);

  const record = (kind: RecordedKind, title: string, text = "", page?: number) => {
    const { recorder, copy } = latest.current.current();
    if (!recorder) return;
    latest.current.setRecorder(withEvent(recorder, liveEvent(recorder, kind, title, text, page ?? copy.page, Date.now())));
  };

  const endLive = () => {
    const now = latest.current;
    narration.stop();
    now.setNarrating(false);
    now.setStep(0);
    const { recorder, copy } = now.current();
    if (recorder) {
      // Taken out first: an end that comes again before this one is rendered records nothing.
      now.setRecorder(null);
      const { record, pagesReached } = endedTalk(recorder, copy.page, projectId, copy.title, Date.now());
      now.setPagesReached(pagesReached);
      now.onRecord(record);
    }
    started.current = false;
    now.setDialog("summary");
  };
  const endNow = useRef(endLive);
  endNow.current = endLive;

  // Closing the window during the talk ends it as the end button does; the shell keeps the
  // window's page until the record's save has been answered, however long it takes (a crash
  // still loses the talk).
  useEffect(
    () =>
      shell.onCloseRequested(async () => {
        if (!latest.current.current().recorder) return;
        endNow.current();
        const saves = waitForSaves().catch(() => {});
        await (savesUnderWay() ? shell.holdClose(saves) : saves);
      }),
    [],
  );

  const narration = useNarration({
    active: api.step === 2,
    playing: api.narrating,
    page: api.page,
    connection: api.ttsConnection,
    text: api.currentSlide.script,
    voice: trimText(api.speakerVoice),
    onProgress: (percent) => latest.current.setPageProgress(percent),
    onEnd: () => {
      const { page, slides } = latest.current.current().copy;
      if (page < slides.length - 1) {
        // The next page's speech is requested from the end event itself, before the turn renders.
        narration.startAhead(page + 1, slides[page + 1].script);
        latest.current.goToPage(page + 1);
      } else {
        endLive();
      }
    },
    onError: (message) => {
      latest.current.setNarrationError(message);
      latest.current.setNarrating(false);
    },
  });
  api.stopNarration.current = narration.stop;

  const ticking = api.step === 2 && api.narrating;
  useEffect(() => {
    if (!ticking) return;
    const timer = setInterval(() => latest.current.setElapsedSeconds((seconds) => seconds + 1), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  const startLive = async () => {
    if (!latest.current.liveReady) {
      latest.current.showNotice("请先通过彩排检查");
      latest.current.setStep(1);
      return;
    }
    try {
      await ensureAudioContext();
    } catch (failure) {
      latest.current.showNotice(`无法启动音频输出 · ${failureText(failure)}`);
      return;
    }
    const now = latest.current;
    const { copy, recorder: running } = now.current();
    if (running || started.current) return;
    started.current = true;
    now.setNarrationError("");
    const recorder = newRecorder(Date.now(), copy, now.materials);
    const first = liveEvent(recorder, "page", pageEventTitle(copy.slides, copy.page), currentSlideOf(copy).script, copy.page, recorder.start);
    now.setRecorder(withEvent(recorder, first));
    now.setElapsedSeconds(0);
    now.setStep(2);
    now.setNarrating(true);
    now.setPageProgress(0);
    now.showNotice("正在准备本机主讲");
  };

  const togglePause = () => {
    const now = latest.current;
    if (now.narrating) {
      record("pause", "暂停讲解");
      narration.stop();
    } else {
      record("resume", "继续讲解", currentSlideOf(now.current().copy).script);
    }
    now.setNarrationError("");
    now.setNarrating(!now.narrating);
  };

  const takeOver = () => {
    const now = latest.current;
    record("takeover", "人工接管");
    narration.stop();
    now.setNarrating(false);
    now.showNotice("已人工接管，继续后从当前页开头重新播报");
  };

  return { loading: narration.loading, metrics: narration.metrics, startLive, endLive, togglePause, takeOver, onHistory };
}
