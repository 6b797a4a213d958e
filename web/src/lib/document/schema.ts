// The workspace document: its schemas are the one definition of what the front end stores, and
// every load and save goes through normalizeWorkspace (validate.ts).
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

export function newId(): string {
  return crypto.randomUUID();
}
