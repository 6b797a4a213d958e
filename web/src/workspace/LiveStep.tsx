// The live step's console (inside the script card) and the bodies of its dialogs.
import type { DialogName } from "./project";
import type { WorkspaceApi } from "./step-props";

export function LiveStep(_props: { api: WorkspaceApi }) {
  return null;
}

/** Body of the dialogs "end", "summary" and "leave". */
export function LiveDialog(_props: { name: Exclude<DialogName, "" | "project" | "generate" | "generate-all" | "listen">; api: WorkspaceApi }) {
  return null;
}
