// The live workspace document, outside React: every change reads the document as it stands when
// it runs, is saved whole the moment it is made, and only then shown. A save queued from an effect
// of the shell's render would wait for that render, which a keystroke in the workspace gets only
// after the paint.
import { queueWorkspaceSave } from "../lib/bridge/bridge";
import type { WorkspaceDocument } from "../lib/document/schema";

export type DocumentChange = WorkspaceDocument | ((current: WorkspaceDocument) => WorkspaceDocument);

export interface DocumentStore {
  getState: () => WorkspaceDocument;
  subscribe: (listener: () => void) => () => void;
  change: (change: DocumentChange) => void;
  /** Saves the document as it stands: once, as soon as the shell shows. */
  saveNow: () => void;
}

export function createDocumentStore(initial: WorkspaceDocument, onSaveFailed: () => void): DocumentStore {
  let document = initial;
  const listeners = new Set<() => void>();
  const save = (value: WorkspaceDocument) => {
    queueWorkspaceSave(value).catch(onSaveFailed);
  };
  return {
    getState: () => document,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    change(change) {
      const next = typeof change === "function" ? change(document) : change;
      if (next === document) return;
      document = next;
      save(next);
      for (const listener of listeners) listener();
    },
    saveNow: () => save(document),
  };
}
