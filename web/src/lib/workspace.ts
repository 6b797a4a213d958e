// The workspace document: its schemas are the one definition of what the front end stores, and
// every load and save goes through normalizeWorkspace.
import { z } from "zod";

// The page's security policy forbids eval, so zod must not compile validators at run time.
z.config({ jitless: true });

const text = z.string();

export const SlideSchema = z.object({
  title: text,
  script: text,
  kind: text.optional(),
  sourceText: text.optional(),
});

export const MaterialSchema = z.object({
  id: text,
  title: text,
  content: text,
  updatedAt: text,
});

export const ProjectDataSchema = z
  .object({
    pdfAssetId: text.default(""),
    pdfName: text.default(""),
    meetingUrl: text.default(""),
    groupId: text.default(""),
    materialIds: z.array(text).default(() => []),
    projectMaterials: z.array(MaterialSchema).default(() => []),
    title: text,
    audience: text,
    minutes: z.number().gt(0),
    tone: text,
    slides: z.array(SlideSchema).min(1),
    page: z.int().min(0),
    notes: text,
    confirmed: z.boolean().optional(),
  })
  .refine((data) => data.page < data.slides.length, { message: "当前页超出项目页数", path: ["page"] });

export const ProjectSchema = z.object({
  id: text,
  data: ProjectDataSchema,
  updatedAt: text,
  archived: z.boolean(),
});

export const ConnectionSchema = z.object({
  id: text,
  name: text,
  type: text,
  vendor: text,
  url: text,
  model: text,
  voice: text.optional(),
  protocol: text.optional(),
  audioFormat: text.optional(),
  streamEncoding: z.enum(["wav", "pcm16"]).optional(),
  voiceEncoding: z.enum(["string", "object"]).optional(),
  sampleRate: z.int().optional(),
  channels: z.int().optional(),
  asrStream: z.boolean().optional(),
  inputAudioEncoding: z.enum(["base64", "data-url"]).optional(),
});

export const BindingsSchema = z.object({
  script: text,
  qa: text,
  asr: text,
  tts: text,
});

export const FeishuConfigSchema = z.object({
  appId: text,
  transport: text,
  demoCredential: z.boolean().default(false),
});

export const sessionEventKinds = ["page", "question", "answer", "resume", "pause", "takeover", "end"] as const;

export const SessionEventSchema = z.object({
  id: text,
  at: z.number().min(0),
  kind: z.enum(sessionEventKinds),
  page: z.int().min(0),
  text: text,
  title: text,
});

export const SessionRecordSchema = z.object({
  id: text,
  projectId: text,
  title: text,
  startedAt: text,
  duration: z.number().min(0),
  events: z.array(SessionEventSchema),
  slides: z.array(SlideSchema).min(1),
  pdfAssetId: text.optional(),
  demo: z.boolean(),
  mode: text,
  materials: z.array(MaterialSchema).optional(),
  notes: text.optional(),
});

export const WorkspaceDocumentSchema = z.object({
  projects: z.array(ProjectSchema),
  sessions: z.array(SessionRecordSchema),
  materials: z.array(MaterialSchema),
  connections: z.array(ConnectionSchema),
  bindings: BindingsSchema,
  feishu: FeishuConfigSchema.optional(),
});

export type Slide = z.output<typeof SlideSchema>;
export type Material = z.output<typeof MaterialSchema>;
export type ProjectData = z.output<typeof ProjectDataSchema>;
export type Project = z.output<typeof ProjectSchema>;
export type Connection = z.output<typeof ConnectionSchema>;
export type Bindings = z.output<typeof BindingsSchema>;
export type FeishuConfig = z.output<typeof FeishuConfigSchema>;
export type SessionEvent = z.output<typeof SessionEventSchema>;
export type SessionRecord = z.output<typeof SessionRecordSchema>;
export type WorkspaceDocument = z.output<typeof WorkspaceDocumentSchema>;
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

// Validates a parsed document, dropping unknown keys and filling defaults; throws the validation
// error on any refusal. The result shares no object or list with the input.
export function normalizeWorkspace(value: unknown): WorkspaceDocument | null {
  if (value === null) return null;
  const document = WorkspaceDocumentSchema.parse(value);
  document.connections = document.connections.map((connection) => {
    const protocol = effectiveProtocol(connection);
    return protocol === undefined ? connection : { ...connection, protocol };
  });
  return document;
}

export function newId(): string {
  return crypto.randomUUID();
}

export function nowIso(): string {
  return new Date().toISOString();
}

export function formatClock(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds - minutes * 60);
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDateTime(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return `${pad2(date.getMonth() + 1)}/${pad2(date.getDate())} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

export const speakingRate = 220;

const whiteSpace = new Set<number>([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);

export function isScriptSpace(codePoint: number): boolean {
  return whiteSpace.has(codePoint);
}

// Code points left once every white-space character is removed; string iteration yields an
// unpaired surrogate as one element, so it counts as one.
export function countScriptChars(value: string): number {
  let count = 0;
  for (const ch of value) if (!whiteSpace.has(ch.codePointAt(0)!)) count++;
  return count;
}

// Trimming in the page uses the same white-space set as the script count.
export function trimText(value: string): string {
  let start = 0;
  let end = value.length;
  while (start < end && whiteSpace.has(value.charCodeAt(start))) start++;
  while (end > start && whiteSpace.has(value.charCodeAt(end - 1))) end--;
  return value.slice(start, end);
}
