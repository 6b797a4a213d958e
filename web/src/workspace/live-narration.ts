// The narration of the live talk, driven by the model's state: it follows the drawn page, so it
// runs as a hook of the workspace's frame, and the talk goes on while another view of the
// workspace (the materials) is shown.
import { useLayoutEffect } from "react";
import { trimText } from "../lib/text";
import { useNarration } from "../speech/useNarration";
import type { WorkspaceModel } from "./model";
import { currentSlide, ttsConnection, type WorkspaceState } from "./state";

export type Narration = Pick<ReturnType<typeof useNarration>, "loading" | "metrics">;

export function useLiveNarration(model: WorkspaceModel, state: WorkspaceState): Narration {
  const narration = useNarration({
    active: state.step === 2,
    playing: state.narrating,
    page: state.workingCopy.page,
    connection: ttsConnection(state),
    text: currentSlide(state).script,
    voice: trimText(state.speakerVoice),
    onProgress: model.setPageProgress,
    onEnd: model.narrationEnded,
    onError: model.narrationFailed,
  });
  const { stop, startAhead } = narration;
  useLayoutEffect(() => model.attachNarration({ stop, startAhead }), [model, stop, startAhead]);
  return narration;
}
