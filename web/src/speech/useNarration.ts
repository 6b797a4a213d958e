// Speaks the current page's script while narration is on. Any change of page, text, voice or
// connection, and every resumption, starts the text over from its beginning.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Connection } from "../lib/workspace";
import { failureText } from "./failure";
import { SpeechStreamPlayer, type SpeechMetrics } from "./player";

export interface NarrationInputs {
  active: boolean;
  playing: boolean;
  page: number;
  connection: Connection | undefined;
  text: string;
  voice: string;
  onProgress: (percent: number) => void;
  onEnd: () => void;
  onError: (text: string) => void;
}

export function useNarration(inputs: NarrationInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [metrics, setMetrics] = useState<SpeechMetrics>({});
  const running = useRef<(() => void) | null>(null);

  const stop = useCallback(() => {
    running.current?.();
    running.current = null;
  }, []);

  const { active, playing, page, connection, text, voice } = inputs;
  useEffect(() => {
    if (!active || !playing || !connection) return;
    setMetrics({});
    latest.current.onProgress(0);
    try {
      running.current = SpeechStreamPlayer({
        connection,
        text,
        voice,
        rate: 1,
        onMetrics: setMetrics,
        onProgress: (percent) => latest.current.onProgress(percent),
        onEnd: () => latest.current.onEnd(),
        onError: (message) => latest.current.onError(message),
      });
    } catch (failure) {
      latest.current.onError(failureText(failure));
    }
    return stop;
  }, [active, playing, page, connection, text, voice, stop]);

  return { loading: playing && metrics.firstPlaybackMs === undefined, metrics, stop };
}
