// The protocols each kind of model service speaks, and the one a connection uses when it names none.
import type { Connection } from "./document/schema";

export type Protocol =
  | "chat-completions"
  | "audio-transcriptions"
  | "chat-audio-input"
  | "audio-speech"
  | "chat-audio-output";

export interface ProtocolOption {
  id: Protocol;
  label: string;
  path: string;
}

const protocolTable: Record<string, readonly ProtocolOption[]> = {
  LLM: [{ id: "chat-completions", label: "OpenAI Chat Completions", path: "/chat/completions" }],
  ASR: [
    { id: "audio-transcriptions", label: "OpenAI Audio Transcriptions", path: "/audio/transcriptions" },
    { id: "chat-audio-input", label: "Chat Completions 音频输入", path: "/chat/completions" },
  ],
  TTS: [
    { id: "audio-speech", label: "OpenAI Audio Speech", path: "/audio/speech" },
    { id: "chat-audio-output", label: "Chat Completions 音频输出（SSE）", path: "/chat/completions" },
  ],
};

export function protocolsFor(type: string): readonly ProtocolOption[] {
  return Object.hasOwn(protocolTable, type) ? protocolTable[type] : [];
}

export function effectiveProtocol(connection: Pick<Connection, "type" | "protocol">): string | undefined {
  if (connection.protocol !== undefined) return connection.protocol;
  return protocolsFor(connection.type)[0]?.id;
}

export function effectiveAudioFormat(connection: Pick<Connection, "type" | "protocol" | "audioFormat">): string {
  if (connection.audioFormat !== undefined) return connection.audioFormat;
  return effectiveProtocol(connection) === "chat-audio-output" ? "wav" : "mp3";
}
