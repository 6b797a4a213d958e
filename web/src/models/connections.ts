// The rules of the model services page: which editor fields a connection shows, how type and
// protocol choices reset other fields, how a save or a deletion changes the list, and which
// connections each default use offers.
import { effectiveAudioFormat, effectiveProtocol, protocolsFor } from "../lib/protocols";
import { trimText } from "../lib/text";
import type { Bindings, Connection } from "../lib/document/schema";

export const connectionTypes = ["LLM", "ASR", "TTS"] as const;

export const bindingUses: { key: keyof Bindings; label: string; capability: string }[] = [
  { key: "script", label: "讲稿生成", capability: "LLM" },
  { key: "qa", label: "现场问答", capability: "LLM" },
  { key: "asr", label: "语音识别", capability: "ASR" },
  { key: "tts", label: "语音合成", capability: "TTS" },
];

export const boundRefusal = "请先解除下方全局默认用途";

export function newConnection(now: number = Date.now()): Connection {
  return { id: String(now), name: "", type: "LLM", vendor: "OpenAI 兼容接口", url: "", model: "" };
}

export function protocolLabel(connection: Connection): string | undefined {
  const protocol = effectiveProtocol(connection);
  return protocolsFor(connection.type).find((row) => row.id === protocol)?.label;
}

export interface Choice {
  value: string;
  label: string;
}

export interface EditorFields {
  protocol: string | undefined;
  protocols: Choice[];
  /** The request path shown in "服务需支持 POST …"; empty for a protocol outside the table. */
  path: string;
  voice: boolean;
  audioFormat?: { value: string; options: Choice[] };
  voiceEncoding?: { value: "string" | "object" };
  streamEncoding?: { value: string; rawPcm: boolean };
  asrInput?: { encoding: "base64" | "data-url"; stream: boolean };
  asrNote: boolean;
}

// What the editor shows for a working copy; fields it does not show keep their values.
export function editorFields(connection: Connection): EditorFields {
  const protocol = effectiveProtocol(connection);
  const rows = protocolsFor(connection.type);
  const fields: EditorFields = {
    protocol,
    protocols: rows.map((row) => ({ value: row.id, label: row.label })),
    path: rows.find((row) => row.id === protocol)?.path ?? "",
    voice: connection.type === "TTS",
    asrNote: connection.type === "ASR",
  };
  if (connection.type === "TTS") {
    const format = effectiveAudioFormat(connection);
    fields.audioFormat = {
      value: format,
      options:
        protocol === "chat-audio-output"
          ? [
              { value: "wav", label: "WAV" },
              { value: "pcm16", label: "PCM16" },
            ]
          : [
              { value: "mp3", label: "MP3" },
              { value: "wav", label: "WAV" },
            ],
    };
    if (protocol === "audio-speech") fields.voiceEncoding = { value: connection.voiceEncoding ?? "string" };
    if (protocol === "chat-audio-output") {
      const value = connection.streamEncoding ?? format;
      fields.streamEncoding = { value, rawPcm: value === "pcm16" };
    }
  }
  if (protocol === "chat-audio-input") {
    fields.asrInput = { encoding: connection.inputAudioEncoding ?? "base64", stream: connection.asrStream !== false };
  }
  return fields;
}

function without<K extends keyof Connection>(connection: Connection, ...keys: K[]): Connection {
  const copy = { ...connection };
  for (const key of keys) delete copy[key];
  return copy;
}

export function withType(connection: Connection, type: string): Connection {
  return { ...without(connection, "protocol", "audioFormat"), type };
}

export function withProtocol(connection: Connection, protocol: string): Connection {
  return { ...without(connection, "audioFormat", "streamEncoding"), protocol };
}

// A sample-rate or channel field: the entered number, or nothing for an empty field or 0.
export function withNumber(connection: Connection, key: "sampleRate" | "channels", text: string): Connection {
  const value = text.trim() === "" ? 0 : Number(text);
  if (!value) return without(connection, key);
  return { ...connection, [key]: value };
}

export function canSave(connection: Connection, saving: boolean): boolean {
  return !saving && [connection.name, connection.model, connection.url].every((value) => trimText(value) !== "");
}

// The list after saving a working copy: it moves to the end, with its protocol written out.
export function savedConnections(connections: readonly Connection[], copy: Connection): Connection[] {
  const protocol = effectiveProtocol(copy);
  const saved = protocol === undefined ? copy : { ...copy, protocol };
  return [...connections.filter((entry) => entry.id !== copy.id), saved];
}

export function isBound(bindings: Bindings, id: string): boolean {
  return bindingUses.some((use) => bindings[use.key] === id);
}

// The list after deleting a connection, or the refusal while any use is bound to it.
export function afterDelete(
  connections: readonly Connection[],
  bindings: Bindings,
  id: string,
): { connections: Connection[] } | { refused: string } {
  if (isBound(bindings, id)) return { refused: boundRefusal };
  return { connections: connections.filter((entry) => entry.id !== id) };
}

export function bindingOptions(connections: readonly Connection[], capability: string): Choice[] {
  return [
    { value: "", label: "未选择" },
    ...connections
      .filter((entry) => entry.type === capability)
      .map((entry) => ({ value: entry.id, label: `${entry.name} · ${entry.model}` })),
  ];
}

export type TestRoute = "completion" | "dialog" | "none";

export function testRoute(connection: Connection): TestRoute {
  if (connection.type === "LLM") return "completion";
  if (connection.type === "TTS" || connection.type === "ASR") return "dialog";
  return "none";
}

export const noTestEntry = "此能力没有可用的测试入口";
export const llmTestMessages = [{ role: "user", content: "Reply OK." }];
export const llmTestPassed = "模型连接验证成功";
export const previewText = "你好，这里是 Zemta。欢迎试听当前主播音色。";
