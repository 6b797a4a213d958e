// What the app shell hands to the pages it hosts. Records of the document (library, record,
// connections, bindings, feishu) are frozen: change them by replacing, never by writing into them.
// `initialData` is a fresh copy the page may keep as its own working state.
import type { ComponentType } from "react";
import type { ProjectDefaults } from "../lib/sample";
import type { Bindings, Connection, FeishuConfig, Material, SessionRecord } from "../lib/document/schema";

export type GlobalView = "projects" | "workspace" | "history" | "library" | "models" | "settings";

export interface WorkspaceProps {
  projectId: string;
  initialData: ProjectDefaults;
  library: Material[];
  onSave: (data: ProjectDefaults) => void;
  onRecord: (session: SessionRecord) => void;
  onBack: () => void;
  onHistory: () => void;
  onGlobal: (view: GlobalView) => void;
  onOpenLibrary: (material: Material) => void;
}

export type WorkspaceComponent = ComponentType<WorkspaceProps>;

export interface ReplayProps {
  record: SessionRecord;
  onBack: () => void;
}

export interface ModelServicesProps {
  connections: Connection[];
  bindings: Bindings;
  onChange: (part: { connections?: Connection[]; bindings?: Bindings }) => void;
}

export interface FeishuSettingsProps {
  feishu?: FeishuConfig;
  onSave: (config: FeishuConfig) => void;
}
