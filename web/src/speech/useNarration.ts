// Speaks the current page's script while narration is on. Any change of page, text, voice or
// connection, and every resumption, starts the text over from its beginning.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import type { Connection } from "../lib/document/schema";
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

interface Ahead {
  page: number;
  text: string;
  voice: string;
  connection: Connection;
  stop: () => void;
}

export function useNarration(inputs: NarrationInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [metrics, setMetrics] = useState<SpeechMetrics>({});
  const running = useRef<(() => void) | null>(null);
  // A player started for a page before the render that turns to it.
  const ahead = useRef<Ahead | null>(null);

  const stop = useCallback(() => {
    running.current?.();
    running.current = null;
  }, []);

  const start = useCallback((connection: Connection, text: string, voice: string) => {
    setMetrics({});
    latest.current.onProgress(0);
    return SpeechStreamPlayer({
      connection,
      text,
      voice,
      rate: 1,
      onMetrics: setMetrics,
      onProgress: (percent) => latest.current.onProgress(percent),
      onEnd: () => latest.current.onEnd(),
      onError: (message) => latest.current.onError(message),
    });
  }, []);

  /**
   * Starts the speech of `page` with `text` at once, with the current voice and connection: the
   * render that turns to that page then keeps this player instead of starting another, so the
   * request does not wait for the render. A refusal is left to that render to report.
   */
  const startAhead = useCallback(
    (page: number, text: string) => {
      ahead.current?.stop();
      ahead.current = null;
      const { active, playing, connection, voice } = latest.current;
      if (!active || !playing || !connection) return;
      try {
        ahead.current = { page, text, voice, connection, stop: start(connection, text, voice) };
      } catch {
        // started again, and reported, by the render
      }
    },
    [start],
  );

  const { active, playing, page, connection, text, voice } = inputs;
  // A layout effect: the next page's speech is requested as soon as the turn is committed, not
  // after the browser has repainted the turned page.
  useLayoutEffect(() => {
    const early = ahead.current;
    ahead.current = null;
    if (!active || !playing || !connection) {
      early?.stop();
      return;
    }
    if (early && early.page === page && early.text === text && early.voice === voice && early.connection === connection) {
      running.current = early.stop;
      return stop;
    }
    early?.stop();
    try {
      running.current = start(connection, text, voice);
    } catch (failure) {
      latest.current.onError(failureText(failure));
    }
    return stop;
  }, [active, playing, page, connection, text, voice, stop, start]);

  useLayoutEffect(() => () => ahead.current?.stop(), []);

  return { loading: playing && metrics.firstPlaybackMs === undefined, metrics, stop, startAhead };
}
