// The live talk: its start, pauses, take-overs and end, the narration's page turns, the record
// kept from start to end, and the talk's clock. Every control and narration callback acts on the
// talk as it is when it runs.
import { ensureAudioContext } from "../speech/audio-context";
import { failureText } from "../speech/failure";
import type { WorkspaceProps } from "./hosting";
import { endedTalk, liveEvent, newRecorder, pageEventTitle, withEvent, type RecordedKind } from "./live";
import { currentSlideOf } from "./project";
import { currentSlide, liveReady, materials, type WorkspaceState, type WorkspaceStore } from "./state";

/** The narration of the live talk, which runs in the view (it follows the drawn page). */
export interface NarrationPort {
  /** Stops the speech of the current page. */
  stop: () => void;
  /** Starts the speech of `page` before the turn to it is drawn. */
  startAhead: (page: number, text: string) => void;
}

export function createTalk(
  { getState, set, showNotice }: WorkspaceStore,
  host: Pick<WorkspaceProps, "projectId" | "onRecord">,
  turns: { goToPage: (index: number) => void },
) {
  let tickTimer: ReturnType<typeof setInterval> | undefined;
  let narration: NarrationPort = { stop: () => {}, startAhead: () => {} };
  // Set from the first start of the talk until its end, so a second click during the first
  // start's wait for the audio output makes no second recorder.
  let started = false;

  const followClock = (drawn: WorkspaceState) => {
    const ticking = drawn.step === 2 && drawn.narrating;
    if (ticking === (tickTimer !== undefined)) return;
    clearInterval(tickTimer);
    const tick = () => set((current) => ({ ...current, elapsedSeconds: current.elapsedSeconds + 1 }));
    tickTimer = ticking ? setInterval(tick, 1000) : undefined;
  };

  const record = (kind: RecordedKind, title: string, text = "", page?: number) => {
    const { recorder, workingCopy } = getState();
    if (!recorder) return;
    set({ recorder: withEvent(recorder, liveEvent(recorder, kind, title, text, page ?? workingCopy.page, Date.now())) });
  };

  const startLive = async () => {
    if (!liveReady(getState())) {
      showNotice("请先通过彩排检查");
      set({ step: 1 });
      return;
    }
    try {
      await ensureAudioContext();
    } catch (failure) {
      showNotice(`无法启动音频输出 · ${failureText(failure)}`);
      return;
    }
    const state = getState();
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
    const { recorder, workingCopy: copy } = getState();
    if (recorder) {
      // Taken out first: an end that comes again before this one is drawn records nothing.
      set({ recorder: null });
      const { record, pagesReached } = endedTalk(recorder, copy.page, host.projectId, copy.title, Date.now());
      set({ pagesReached });
      host.onRecord(record);
    }
    started = false;
    set({ dialog: "summary" });
  };

  const togglePause = () => {
    const { narrating } = getState();
    if (narrating) {
      record("pause", "暂停讲解");
      narration.stop();
    } else {
      record("resume", "继续讲解", currentSlide(getState()).script);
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
    const { page, slides } = getState().workingCopy;
    if (page < slides.length - 1) {
      // The next page's speech is requested from the end event itself, before the turn renders.
      narration.startAhead(page + 1, slides[page + 1].script);
      turns.goToPage(page + 1);
    } else {
      endLive();
    }
  };

  return {
    followClock,
    stopNarration: () => narration.stop(),
    stopClock: () => clearInterval(tickTimer),
    startLive,
    endLive,
    togglePause,
    takeOver,
    narrationEnded,
    narrationFailed: (message: string) => set({ narrationError: message, narrating: false }),
    setPageProgress: (pageProgress: number) => set({ pageProgress }),
    setNarrating: (narrating: boolean) => set({ narrating }),
    attachNarration: (port: NarrationPort) => void (narration = port),
  };
}
