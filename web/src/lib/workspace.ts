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

// The root with its record lists left unchecked: each record is then validated on its own.
const RootSchema = WorkspaceDocumentSchema.extend({
  projects: z.array(z.unknown()),
  sessions: z.array(z.unknown()),
  materials: z.array(z.unknown()),
});

// Validation without zod's general machinery, derived from the schemas themselves: a tree of
// small closures for the handful of schema kinds used here. It only decides "valid, with this
// result" quickly; anything it refuses is handed to zod, which stays the authority on refusals.
// Values that need no change are their own result instead of a copy, so a result may share
// objects with its input: whoever must keep it apart from later changes serialises it at once.
const invalid = Symbol("invalid");
type Check = (value: unknown) => unknown;

interface SchemaDef {
  type: string;
  checks?: { _zod: { def: Record<string, any> } }[];
  format?: string;
  shape?: Record<string, z.ZodType>;
  element?: z.ZodType;
  entries?: Record<string, unknown>;
  innerType?: z.ZodType;
  defaultValue?: unknown;
}

function compile(schema: z.ZodType): Check {
  const def = (schema as unknown as { _zod: { def: SchemaDef } })._zod.def;
  const checks = (def.checks ?? []).map((c) => c._zod.def);
  let base: Check;
  switch (def.type) {
    case "string":
      base = (v) => (typeof v === "string" ? v : invalid);
      break;
    case "boolean":
      base = (v) => (typeof v === "boolean" ? v : invalid);
      break;
    case "unknown":
      base = (v) => v;
      break;
    case "number": {
      const whole = def.format === "safeint";
      if (def.format !== undefined && !whole) throw new Error(`number format ${def.format}`);
      base = (v) => (typeof v === "number" && (whole ? Number.isSafeInteger(v) : Number.isFinite(v)) ? v : invalid);
      break;
    }
    case "enum": {
      const allowed = new Set(Object.values(def.entries!));
      base = (v) => (allowed.has(v) ? v : invalid);
      break;
    }
    case "optional": {
      const inner = compile(def.innerType!);
      base = (v) => (v === undefined ? undefined : inner(v));
      break;
    }
    case "default": {
      const inner = compile(def.innerType!);
      base = (v) => (v === undefined ? def.defaultValue : inner(v));
      break;
    }
    case "array": {
      const element = compile(def.element!);
      base = (v) => {
        if (!Array.isArray(v)) return invalid;
        let out: unknown[] | null = null;
        for (let i = 0; i < v.length; i++) {
          const result = element(v[i]);
          if (result === invalid) return invalid;
          if (out === null && result !== v[i]) out = v.slice(0, i);
          if (out !== null) out.push(result);
        }
        return out ?? v;
      };
      break;
    }
    case "object": {
      const fields = Object.entries(def.shape!).map(([key, field]) => [key, compile(field)] as const);
      base = (v) => {
        if (v === null || typeof v !== "object" || Array.isArray(v)) return invalid;
        const input = v as Record<string, unknown>;
        let changed = false;
        let present = 0;
        for (let i = 0; i < fields.length; i++) {
          const value = input[fields[i][0]];
          const result = fields[i][1](value);
          if (result === invalid) return invalid;
          if (value !== undefined) present++;
          if (result !== value) {
            changed = true;
            break;
          }
        }
        if (!changed) {
          let keys = 0;
          for (const key in input) if (Object.hasOwn(input, key)) keys++;
          // A record that already has exactly its keys and values is its own result.
          if (keys === present) return input;
        }
        const out: Record<string, unknown> = {};
        for (const [key, field] of fields) {
          const result = field(input[key]);
          if (result === invalid) return invalid;
          if (result !== undefined) out[key] = result;
        }
        return out;
      };
      break;
    }
    default:
      throw new Error(`schema kind ${def.type}`);
  }
  const tests = checks.map((check): ((v: any) => boolean) => {
    switch (check.check) {
      case "greater_than":
        return check.inclusive ? (v) => v >= check.value : (v) => v > check.value;
      case "min_length":
        return (v) => v.length >= check.minimum;
      case "custom":
        return (v) => check.fn(v) === true;
      default:
        throw new Error(`check ${check.check}`);
    }
  });
  if (tests.length === 0) return base;
  return (v) => {
    const out = base(v);
    if (out === invalid || out === undefined) return out;
    for (const test of tests) if (!test(out)) return invalid;
    return out;
  };
}

function fastParser<T>(schema: z.ZodType<T>): (value: unknown) => T {
  let check: Check | null = null;
  try {
    check = compile(schema);
  } catch {
    // A schema kind this fast path does not know: zod alone decides.
  }
  return (value) => {
    const result = check?.(value);
    return result === invalid || check === null ? schema.parse(value) : (result as T);
  };
}

const parseProject = fastParser(WorkspaceDocumentSchema.shape.projects.element);
const parseSession = fastParser(WorkspaceDocumentSchema.shape.sessions.element);
const parseMaterial = fastParser(WorkspaceDocumentSchema.shape.materials.element);
const parseRoot = fastParser(RootSchema);

// Validates a parsed document, dropping unknown keys and filling defaults; throws the validation
// error on any refusal. Records are validated with exactly the schemas of
// WorkspaceDocumentSchema, every time: the page may change its objects in place, so nothing
// about an object seen before is taken on trust. The result may share unchanged values with
// the input.
export function normalizeWorkspace(value: unknown): WorkspaceDocument | null {
  if (value === null) return null;
  const root = parseRoot(value);
  const document: WorkspaceDocument = {
    ...root,
    projects: root.projects.map(parseProject),
    sessions: root.sessions.map(parseSession),
    materials: root.materials.map(parseMaterial),
    connections: root.connections.map((connection) => {
      const protocol = effectiveProtocol(connection);
      return protocol === undefined || protocol === connection.protocol ? connection : { ...connection, protocol };
    }),
  };
  if (document.feishu === undefined) delete document.feishu;
  return document;
}

// The JSON text of what a save carries: the normalised document, wrapped as the argument object
// of `save_workspace`. Same validation and result as normalizeWorkspace, cheaper when little
// changed: a record's text is reused only while the record still holds, value for value and
// object for object, what was traced when the text was made, so a change made in place, however
// deep, is validated and saved like any other. The text is the snapshot: nothing the page changes
// afterwards reaches it. It comes as the list of texts whose concatenation it is (the records'
// texts between the literal parts), so that no save copies the whole document into one string:
// the transport sends it in pieces, each joined from its own share of the list.
export function createSaveSerializer(): (document: unknown) => string[] {
  let memo = new WeakMap<object, SavedRecord>();
  const recordText = (parse: (value: unknown) => unknown, value: unknown, next: WeakMap<object, SavedRecord>) => {
    if (value === null || typeof value !== "object") return JSON.stringify(parse(value));
    const hit = memo.get(value);
    if (hit !== undefined && sameAsTraced(value, hit.trace, 1) === hit.trace.length) {
      next.set(value, hit);
      return hit.text;
    }
    const text = JSON.stringify(parse(value));
    const trace: unknown[] = [];
    // A record nested deeper than any document (a loop through a key the schema ignores, say)
    // is not remembered: it is serialised afresh each time.
    if (traceValue(value, trace, 0)) next.set(value, { trace, text });
    return text;
  };
  return (value) => {
    if (value === null) return ['{"workspace":null}'];
    const root = parseRoot(value) as WorkspaceDocument & Record<string, unknown>;
    // Only the records of this document are remembered for the next one.
    const next = new WeakMap<object, SavedRecord>();
    const texts = ['{"workspace":{"projects":['];
    const list = (parse: (value: unknown) => unknown, values: unknown[]) => {
      for (let i = 0; i < values.length; i++) {
        if (i > 0) texts.push(",");
        texts.push(recordText(parse, values[i], next));
      }
    };
    list(parseProject, root.projects);
    texts.push('],"sessions":[');
    list(parseSession, root.sessions);
    texts.push('],"materials":[');
    list(parseMaterial, root.materials);
    const rest = normalizeWorkspace({ ...root, projects: [], sessions: [], materials: [] })!;
    const tail = JSON.stringify({ connections: rest.connections, bindings: rest.bindings, feishu: rest.feishu });
    memo = next;
    texts.push("]," + tail.slice(1) + "}");
    return texts;
  };
}

interface SavedRecord {
  trace: unknown[];
  text: string;
}

// A record's trace: every object and list by identity, then a list's length and entries, or an
// object's enumerable keys and values, in order, depth first; any other value as it is. Finding
// the same entries in the live record means nothing has changed in it, at any depth. Strings are
// shared with the page, as they cannot change in place, so comparing them is mostly a pointer
// test. False when the value is nested too deep to be a document.
function traceValue(value: unknown, trace: unknown[], depth: number): boolean {
  trace.push(value);
  if (value === null || typeof value !== "object") return true;
  if (depth > maxTraceDepth) return false;
  if (Array.isArray(value)) {
    trace.push(value.length);
    for (let i = 0; i < value.length; i++) if (!traceValue(value[i], trace, depth + 1)) return false;
    return true;
  }
  const at = trace.length;
  trace.push(0);
  let keys = 0;
  for (const key in value) {
    trace.push(key);
    if (!traceValue((value as Record<string, unknown>)[key], trace, depth + 1)) return false;
    keys++;
  }
  trace[at] = keys;
  return true;
}

const maxTraceDepth = 64;

// Whether the contents of an object or list read exactly as its trace from `at` on (just after
// the entry for the object itself): the index after them, or -1. Values other than objects are
// compared here rather than in a call of their own, as they are most of a document.
function sameAsTraced(value: object, trace: unknown[], at: number): number {
  if (Array.isArray(value)) {
    const length = value.length;
    if (length !== trace[at++]) return -1;
    for (let i = 0; i < length; i++) {
      const entry: unknown = value[i];
      if (entry !== trace[at++]) return -1;
      if (typeof entry === "object" && entry !== null && (at = sameAsTraced(entry, trace, at)) < 0) return -1;
    }
    return at;
  }
  const keys = trace[at++] as number;
  let seen = 0;
  for (const key in value) {
    if (++seen > keys || key !== trace[at]) return -1;
    const entry: unknown = (value as Record<string, unknown>)[key];
    if (entry !== trace[at + 1]) return -1;
    at += 2;
    if (typeof entry === "object" && entry !== null && (at = sameAsTraced(entry, trace, at)) < 0) return -1;
  }
  return seen === keys ? at : -1;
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
