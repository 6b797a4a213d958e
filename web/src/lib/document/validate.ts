// Checking a document against its schemas: the fast path for valid records, with zod deciding
// every refusal.
import { effectiveProtocol } from "../protocols";
import { array, fastParser, object, unknown } from "./checks";
import { WorkspaceDocumentSchema, type WorkspaceDocument } from "./schema";

// The root with its record lists left unchecked: each record is then validated on its own.
const RootSchema = object({
  ...WorkspaceDocumentSchema.shape,
  projects: array(unknown()),
  sessions: array(unknown()),
  materials: array(unknown()),
});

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
