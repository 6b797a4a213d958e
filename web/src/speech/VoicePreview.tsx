// The body of the voice preview dialog: speaks a text with a TTS connection and a chosen voice,
// at a local playback speed, and shows the speech timings as they become known.
import { Play, Volume2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/ui/button";
import { Label } from "../components/ui/label";
import { NativeSelect, NativeSelectOption } from "../components/ui/native-select";
import { trimText } from "../lib/text";
import type { Connection } from "../lib/document/schema";
import { ensureAudioContext } from "./audio-context";
import { failureText } from "./failure";
import { SpeechStreamPlayer, type SpeechMetrics } from "./player";
import { VoiceIdInput } from "./VoiceIdInput";

interface VoicePreviewProps {
  connection?: Connection;
  text: string;
  initialVoice?: string;
}

export const previewIncomplete = "请配置 TTS 连接、音色和试听文本";

const speeds = [
  ["0.8", "0.8 ×"],
  ["1", "1.0 ×"],
  ["1.2", "1.2 ×"],
] as const;

export function metricsLine(metrics: SpeechMetrics): string {
  let line = `音频到达 ${metrics.firstChunkMs} ms`;
  if (metrics.providerFirstChunkMs !== undefined) line += ` · 服务首包 ${metrics.providerFirstChunkMs} ms`;
  if (metrics.firstPlaybackMs !== undefined) line += ` · 首次播放 ${metrics.firstPlaybackMs} ms`;
  return line;
}

export function VoicePreview({ connection, text, initialVoice }: VoicePreviewProps) {
  const [voice, setVoice] = useState(() => initialVoice ?? connection?.voice ?? "");
  const [speed, setSpeed] = useState("1");
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState("");
  const [metrics, setMetrics] = useState<SpeechMetrics>({});
  const running = useRef<(() => void) | null>(null);
  const attempt = useRef(0);

  const stopPreview = () => {
    attempt.current++;
    running.current?.();
    running.current = null;
  };

  useEffect(() => stopPreview, []);

  async function play() {
    stopPreview();
    if (!connection || !trimText(text) || (!trimText(voice) && !trimText(connection.voice ?? ""))) {
      setPlaying(false);
      setError(previewIncomplete);
      return;
    }
    const mine = attempt.current;
    setPlaying(true);
    setError("");
    setMetrics({});
    const failed = (failure: unknown) => {
      if (attempt.current !== mine) return;
      setError(failureText(failure));
      setPlaying(false);
    };
    try {
      await ensureAudioContext();
      if (attempt.current !== mine) return;
      running.current = SpeechStreamPlayer({
        connection,
        text,
        voice,
        rate: Number(speed),
        onMetrics: setMetrics,
        onEnd: () => setPlaying(false),
        onError: (message) => {
          setError(message);
          setPlaying(false);
        },
      });
    } catch (failure) {
      failed(failure);
    }
  }

  return (
    <>
      <Volume2 className="hero-icon" />
      <h2>试听主播声音</h2>
      <p className="muted">使用已保存的语音协议。播放语速只调整本机播放速度。</p>
      <VoiceIdInput connection={connection} value={voice} onChange={setVoice} />
      <Label>
        本机播放语速
        <NativeSelect value={speed} onChange={(event) => setSpeed(event.target.value)}>
          {speeds.map(([value, shown]) => (
            <NativeSelectOption key={value} value={value}>
              {shown}
            </NativeSelectOption>
          ))}
        </NativeSelect>
      </Label>
      {/* Present, and one line high, before its text arrives: screen readers announce changes of
          a live region that already exists, and the dialog keeps its size when the timings come. */}
      <p className="muted voice-metrics" aria-live="polite">
        {metrics.firstChunkMs !== undefined ? metricsLine(metrics) : null}
      </p>
      {error ? (
        <p role="alert" className="action-error">
          {error}
        </p>
      ) : null}
      <Button className="primary full" onClick={play}>
        <Play size={16} />
        {playing ? "重新试听" : "播放试听"}
      </Button>
      <Button
        variant="outline"
        className="secondary full"
        disabled={!playing}
        onClick={() => {
          stopPreview();
          setPlaying(false);
        }}
      >
        停止试听
      </Button>
    </>
  );
}
