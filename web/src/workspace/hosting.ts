// What the app shell hands to the project workspace. Records of the document (library, record,
// connections, bindings, feishu) are frozen: change them by replacing, never by writing into them.
// `initialData` is a fresh copy the page may keep as its own working state.
import type { ComponentType } from "react";
import type { Material, SessionRecord } from "../lib/document/schema";
import type { ProjectDefaults } from "../lib/sample";

export interface WorkspaceProps {
  projectId: string;
  initialData: ProjectDefaults;
  library: Material[];
  onSave: (data: ProjectDefaults) => void;
  onRecord: (session: SessionRecord) => void;
  onBack: () => void;
  onHistory: () => void;
  /** Opens one of the app's global pages. */
  onGlobal: (view: "models" | "settings") => void;
  onOpenLibrary: (material: Material) => void;
}

export type WorkspaceComponent = ComponentType<WorkspaceProps>;
