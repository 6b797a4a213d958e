// The app shell's state and its rules: what the frame shows, derived from the state, and the
// transitions of the state, each a pure function taking the state and returning the next one.
// The model (model.ts) composes them with the side effects: the save of every new document, the
// notice's timer, the export's download.
import type { FeishuConfig, Material, Project, SessionRecord, WorkspaceDocument } from "../lib/document/schema";
import type { ProjectDefaults } from "../lib/sample";
import { createProject, duplicateProject, renameProject, saveMaterial, toggleArchived } from "./library";

export type GlobalView = "projects" | "workspace" | "history" | "library" | "models" | "settings";

export interface ShellState {
  /** The live document: every change replaces it, and each new value is saved. */
  document: WorkspaceDocument;
  view: GlobalView;
  /** The project "workspace" and "history" refer to. */
  selected: string | null;
  /** When set, the replay covers the whole window. */
  replay: SessionRecord | null;
  search: string;
  /** Whether the project list shows the archived projects instead of the others. */
  archived: boolean;
  nameDialog: "new" | "rename" | null;
  nameText: string;
  renameTarget: string | null;
  /** The global material open in the editor, as edited so far. */
  editedMaterial: Material | null;
  notice: string;
  /** How many saves have failed: each one is shown, also one whose notice is still set. */
  saveFailures: number;
}

export function initialShellState(document: WorkspaceDocument): ShellState {
  return {
    document,
    view: "projects",
    selected: null,
    replay: null,
    search: "",
    archived: false,
    nameDialog: null,
    nameText: "",
    renameTarget: null,
    editedMaterial: null,
    notice: "",
    saveFailures: 0,
  };
}

// What the state shows.

export const selectedProject = (state: ShellState): Project | undefined =>
  state.document.projects.find((project) => project.id === state.selected);

export const activeCount = (state: ShellState) => state.document.projects.filter((project) => !project.archived).length;

export const historySessions = (state: ShellState) => state.document.sessions.filter((session) => session.projectId === state.selected);

/** What the window draws: the open project's workspace, the replay, or the shell's own frame. */
export function drawnView(state: ShellState): "workspace" | "replay" | "frame" {
  if (state.view === "workspace" && selectedProject(state)) return "workspace";
  return state.replay ? "replay" : "frame";
}

export function headerFor(state: ShellState) {
  switch (state.view) {
    case "models":
      return { crumb: "模型服务", title: "模型服务", subtitle: "连接配置与默认模型适用于所有演讲项目。" };
    case "settings":
      return { crumb: "设置", title: "设置", subtitle: "配置全局集成。" };
    case "history":
      return { crumb: "演讲记录", title: selectedProject(state)?.data.title ?? "", subtitle: "每次彩排与主讲，都是一份独立记录。" };
    case "library":
      return { crumb: "全局资料库", title: "让知识，在分享中积累。", subtitle: "跨项目复用资料；具体演讲在项目内引用。" };
    default:
      return {
        crumb: "演讲项目",
        title: "下一次分享，从这里开始。",
        subtitle: `${activeCount(state)} 个演讲项目 · 准备好，让知识自然传递。`,
      };
  }
}

// Transitions: navigation.

export const withOpenedProject = (state: ShellState, id: string): ShellState => ({ ...state, selected: id, view: "workspace" });

/** Back to the project list, its search cleared. */
export const withProjectList = (state: ShellState): ShellState => ({ ...state, view: "projects", search: "" });

export const withHistoryOf = (state: ShellState, id: string): ShellState => ({ ...state, selected: id, view: "history" });

// Transitions: the name dialog.

export const withNewNameDialog = (state: ShellState): ShellState => ({ ...state, nameDialog: "new", nameText: "" });

export const withRenameDialog = (state: ShellState, project: Project): ShellState => ({
  ...state,
  nameDialog: "rename",
  nameText: project.data.title,
  renameTarget: project.id,
});

/**
 * The name dialog's name taken: a new project made and opened, or the rename target renamed.
 * A rename without a target changes nothing.
 */
export function withSubmittedName(state: ShellState, defaults: ProjectDefaults): ShellState {
  if (state.nameDialog === "new") {
    const [document, project] = createProject(state.document, defaults, state.nameText);
    return withOpenedProject({ ...state, document, nameDialog: null }, project.id);
  }
  if (state.nameDialog === "rename" && state.renameTarget) {
    return { ...state, document: renameProject(state.document, state.renameTarget, state.nameText), nameDialog: null };
  }
  return state;
}

// Transitions: the document.

export const withDocument = (state: ShellState, change: (document: WorkspaceDocument) => WorkspaceDocument): ShellState => {
  const document = change(state.document);
  return document === state.document ? state : { ...state, document };
};

export const withDuplicate = (state: ShellState, id: string) => withDocument(state, (document) => duplicateProject(document, id));

export const withArchiveToggled = (state: ShellState, id: string) => withDocument(state, (document) => toggleArchived(document, id));

/** The edited material saved at the end of the library, the editor closed; nothing without one. */
export function withSavedMaterial(state: ShellState): ShellState {
  const material = state.editedMaterial;
  if (!material) return state;
  return { ...withDocument(state, (document) => saveMaterial(document, material)), editedMaterial: null };
}

/** A project's data as its workspace hands it back, without the model setup, edited `now`. */
export function withProjectData(state: ShellState, id: string, data: ProjectDefaults, now: string): ShellState {
  const { connections: _connections, bindings: _bindings, ...rest } = data;
  return withDocument(state, (document) => ({
    ...document,
    projects: document.projects.map((project) => (project.id === id ? { ...project, data: rest, updatedAt: now } : project)),
  }));
}

/** A finished talk, newest first. */
export const withSession = (state: ShellState, session: SessionRecord) =>
  withDocument(state, (document) => ({ ...document, sessions: [session, ...document.sessions] }));

/** A project's material copied into the global library under `id`. */
export const withLibraryCopy = (state: ShellState, material: Material, id: string) =>
  withDocument(state, (document) => ({ ...document, materials: [...document.materials, { ...material, id }] }));

/** The model services page's change: its connections and/or bindings. */
export const withModelSetup = (state: ShellState, part: Partial<Pick<WorkspaceDocument, "connections" | "bindings">>) =>
  withDocument(state, (document) => ({ ...document, ...part }));

export const withFeishu = (state: ShellState, feishu: FeishuConfig) => withDocument(state, (document) => ({ ...document, feishu }));
