// The schemas' building blocks: each makes a zod schema and, from the same arguments, a fast check
// of it. The fast check is a tree of small closures that only decides "valid, with this result"
// quickly; anything it refuses is handed to zod, which stays the authority on refusals and their
// messages. A schema made otherwise has no fast check, nor has anything built on it: zod alone
// decides for it. Values that need no change are their own result instead of a copy, so a result
// may share objects with its input: whoever must keep it apart from later changes serialises it
// at once.
import { z } from "zod";

// The page's security policy forbids eval, so zod must not compile validators at run time.
z.config({ jitless: true });

const invalid = Symbol("invalid");
type Check = (value: unknown) => unknown;

const fastChecks = new WeakMap<object, Check>();

function made<T extends z.ZodType>(schema: T, check: Check | undefined): T {
  if (check !== undefined) fastChecks.set(schema, check);
  return schema;
}

// A check that also holds `tests` on every value it lets through (other than a missing one).
function testing(base: Check, tests: readonly ((v: any) => boolean)[]): Check {
  if (tests.length === 0) return base;
  return (v) => {
    const out = base(v);
    if (out === invalid || out === undefined) return out;
    for (const test of tests) if (!test(out)) return invalid;
    return out;
  };
}

export const text = () => made(z.string(), (v) => (typeof v === "string" ? v : invalid));

export const boolean = () => made(z.boolean(), (v) => (typeof v === "boolean" ? v : invalid));

export const unknown = () => made(z.unknown(), (v) => v);

interface Bounds {
  /** Exclusive lower bound. */
  gt?: number;
  /** Inclusive lower bound. */
  min?: number;
}

function bounded<T extends z.ZodNumber>(schema: T, bounds: Bounds, whole: boolean): T {
  let bound = schema;
  const tests: ((v: number) => boolean)[] = [];
  if (bounds.gt !== undefined) {
    const limit = bounds.gt;
    bound = bound.gt(limit);
    tests.push((v) => v > limit);
  }
  if (bounds.min !== undefined) {
    const limit = bounds.min;
    bound = bound.min(limit);
    tests.push((v) => v >= limit);
  }
  const base: Check = (v) =>
    typeof v === "number" && (whole ? Number.isSafeInteger(v) : Number.isFinite(v)) ? v : invalid;
  return made(bound, testing(base, tests));
}

export const number = (bounds: Bounds = {}) => bounded(z.number(), bounds, false);

export const int = (bounds: Omit<Bounds, "gt"> = {}) => bounded(z.int(), bounds, true);

export function oneOf<const T extends readonly [string, ...string[]]>(values: T) {
  const allowed = new Set<unknown>(values);
  return made(z.enum(values), (v) => (allowed.has(v) ? v : invalid));
}

export function optional<T extends z.ZodType>(inner: T) {
  const check = fastChecks.get(inner);
  return made(z.optional(inner), check && ((v) => (v === undefined ? undefined : check(v))));
}

// A default given as a function is called for each missing value, so no two results share it.
export function withDefault<T extends z.ZodType>(inner: T, value: z.output<T> & (string | boolean)): z.ZodDefault<T>;
export function withDefault<T extends z.ZodType>(inner: T, value: () => z.output<T>): z.ZodDefault<T>;
export function withDefault<T extends z.ZodType>(inner: T, value: unknown): z.ZodDefault<T> {
  const check = fastChecks.get(inner);
  const missing = typeof value === "function" ? (value as () => unknown) : () => value;
  return made(
    inner.default(value as never),
    check && ((v) => (v === undefined ? missing() : check(v))),
  ) as z.ZodDefault<T>;
}

export function array<T extends z.ZodType>(element: T, bounds: { min?: number } = {}) {
  const check = fastChecks.get(element);
  const schema = bounds.min === undefined ? z.array(element) : z.array(element).min(bounds.min);
  if (check === undefined) return schema;
  const base: Check = (v) => {
    if (!Array.isArray(v)) return invalid;
    let out: unknown[] | null = null;
    for (let i = 0; i < v.length; i++) {
      const result = check(v[i]);
      if (result === invalid) return invalid;
      if (out === null && result !== v[i]) out = v.slice(0, i);
      if (out !== null) out.push(result);
    }
    return out ?? v;
  };
  const min = bounds.min;
  return made(schema, testing(base, min === undefined ? [] : [(v: unknown[]) => v.length >= min]));
}

export function object<T extends z.ZodRawShape>(shape: T) {
  const schema = z.object(shape);
  const fields: (readonly [string, Check])[] = [];
  for (const [key, field] of Object.entries(shape)) {
    const check = fastChecks.get(field);
    if (check === undefined) return schema;
    fields.push([key, check]);
  }
  return made(schema, (v) => {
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
  });
}

export function refined<T extends z.ZodType>(
  inner: T,
  test: (value: z.output<T>) => boolean,
  params: { message: string; path: PropertyKey[] },
): T {
  const check = fastChecks.get(inner);
  return made(inner.refine(test, params), check && testing(check, [(v) => test(v) === true]));
}

/** Parses with the schema's fast check where it has one, and with zod for every refusal. */
export function fastParser<T>(schema: z.ZodType<T>): (value: unknown) => T {
  const check = fastChecks.get(schema);
  if (check === undefined) return (value) => schema.parse(value);
  return (value) => {
    const result = check(value);
    return result === invalid ? schema.parse(value) : (result as T);
  };
}
