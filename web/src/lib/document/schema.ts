// The workspace document: its schemas are the one definition of what the front end stores, and
// every load and save goes through normalizeWorkspace (validate.ts).
import type { z } from "zod";
import { array, boolean, int, number, object, oneOf, optional, refined, text, withDefault } from "./checks";

export const SlideSchema = object({
  title: text(),
  script: text(),
  kind: optional(text()),
  sourceText: optional(text()),
});

export const MaterialSchema = object({
  id: text(),
  title: text(),
  content: text(),
  updatedAt: text(),
});

export const ProjectDataSchema = refined(
  object({
    pdfAssetId: withDefault(text(), ""),
    pdfName: withDefault(text(), ""),
    meetingUrl: withDefault(text(), ""),
    groupId: withDefault(text(), ""),
    materialIds: withDefault(array(text()), () => []),
    projectMaterials: withDefault(array(MaterialSchema), () => []),
    title: text(),
    audience: text(),
    minutes: number({ gt: 0 }),
    tone: text(),
    slides: array(SlideSchema, { min: 1 }),
    page: int({ min: 0 }),
    notes: text(),
    confirmed: optional(boolean()),
  }),
  (data) => data.page < data.slides.length,
  { message: "当前页超出项目页数", path: ["page"] },
);

export const ProjectSchema = object({
  id: text(),
  data: ProjectDataSchema,
  updatedAt: text(),
  archived: boolean(),
});

export const ConnectionSchema = object({
  id: text(),
  name: text(),
  type: text(),
  vendor: text(),
  url: text(),
  model: text(),
  voice: optional(text()),
  protocol: optional(text()),
  audioFormat: optional(text()),
  streamEncoding: optional(oneOf(["wav", "pcm16"])),
  voiceEncoding: optional(oneOf(["string", "object"])),
  sampleRate: optional(int()),
  channels: optional(int()),
  asrStream: optional(boolean()),
  inputAudioEncoding: optional(oneOf(["base64", "data-url"])),
});

export const BindingsSchema = object({
  script: text(),
  qa: text(),
  asr: text(),
  tts: text(),
});

export const FeishuConfigSchema = object({
  appId: text(),
  transport: text(),
  demoCredential: withDefault(boolean(), false),
});

export const sessionEventKinds = ["page", "question", "answer", "resume", "pause", "takeover", "end"] as const;

export const SessionEventSchema = object({
  id: text(),
  at: number({ min: 0 }),
  kind: oneOf(sessionEventKinds),
  page: int({ min: 0 }),
  text: text(),
  title: text(),
});

export const SessionRecordSchema = object({
  id: text(),
  projectId: text(),
  title: text(),
  startedAt: text(),
  duration: number({ min: 0 }),
  events: array(SessionEventSchema),
  slides: array(SlideSchema, { min: 1 }),
  pdfAssetId: optional(text()),
  demo: boolean(),
  mode: text(),
  materials: optional(array(MaterialSchema)),
  notes: optional(text()),
});

export const WorkspaceDocumentSchema = object({
  projects: array(ProjectSchema),
  sessions: array(SessionRecordSchema),
  materials: array(MaterialSchema),
  connections: array(ConnectionSchema),
  bindings: BindingsSchema,
  feishu: optional(FeishuConfigSchema),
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

/** The number of distinct pages a talk's page events reached. */
export function distinctPages(events: readonly SessionEvent[]): number {
  return new Set(events.filter((event) => event.kind === "page").map((event) => event.page)).size;
}

export function newId(): string {
  return crypto.randomUUID();
}
