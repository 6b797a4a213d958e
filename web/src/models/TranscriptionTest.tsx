// The ASR test: one chosen audio file, transcribed whole by the saved connection.
import { useState } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { audioFileRefusal, audioReadFailure, transcribeAudioFile } from "../lib/bridge/bridge";
import { failureText } from "../speech";
import type { Connection } from "../lib/document/schema";
import { protocolLabel } from "./connections";

// The bridge raises these two itself, before anything is sent; they are the page's own failures.
const pageFailures = new Set<unknown>([audioFileRefusal, audioReadFailure]);

export function TranscriptionTest({ connection }: { connection: Connection }) {
  const [file, setFile] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [transcript, setTranscript] = useState("");

  const run = async () => {
    if (busy || !file) return;
    setBusy(true);
    setError("");
    setTranscript("");
    try {
      setTranscript(await transcribeAudioFile(connection.id, file));
    } catch (failure) {
      setError(pageFailures.has(failure) ? `Error: ${failure}` : failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="transcription-test">
      <h2>测试录音转写</h2>
      <p className="muted">{protocolLabel(connection)} · 整段录音提交后转写</p>
      <Label>
        音频文件（最多 12 MB）
        <Input
          type="file"
          accept=".wav,.mp3,.m4a,.ogg,.webm,.flac"
          disabled={busy}
          onChange={(event) => setFile(event.target.files?.[0] ?? null)}
        />
      </Label>
      <Button className="primary full" disabled={busy || !file} onClick={run}>
        {busy ? "转写中…" : "上传并转写"}
      </Button>
      {error ? (
        <p role="alert" className="action-error">
          {error}
        </p>
      ) : null}
      {transcript ? (
        <p role="status" className="notice">
          {transcript}
        </p>
      ) : null}
    </div>
  );
}
