// The text a save sends: the document validated and serialised, reusing the text of records that
// have not changed since the last save.
import type { WorkspaceDocument } from "./schema";
import { normalizeWorkspace, parseMaterial, parseProject, parseRoot, parseSession } from "./validate";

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
