// Checking a document against its schemas: the fast path for valid records, with zod deciding
// every refusal.
import { z } from "zod";
import { effectiveProtocol } from "../protocols";
import { WorkspaceDocumentSchema, type WorkspaceDocument } from "./schema";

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

export const parseProject = fastParser(WorkspaceDocumentSchema.shape.projects.element);
export const parseSession = fastParser(WorkspaceDocumentSchema.shape.sessions.element);
export const parseMaterial = fastParser(WorkspaceDocumentSchema.shape.materials.element);
export const parseRoot = fastParser(RootSchema);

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
