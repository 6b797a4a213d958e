// The app shell's model: its state (state.ts) behind a subscribe/getState store, and the
// operations that change it. Every operation reads the state as it stands when it runs. Every
// new document is queued for saving the moment it is made, before anything is drawn: a save
// queued from an effect of the shell's render would wait for that render, which a keystroke in
// the workspace gets only after the paint.
import { queueWorkspaceSave, savesUnderWay, waitForSaves } from "../lib/bridge/bridge";
import { shell } from "../lib/bridge/native";
import { nowIso } from "../lib/clock";
import { newId, type FeishuConfig, type Material, type Project, type SessionRecord, type WorkspaceDocument } from "../lib/document/schema";
import type { ProjectDefaults } from "../lib/sample";
import { createNotice } from "../workspace/notice";
import { downloadText, exportNotice, projectExportName, projectExportText, saveFailureNotice } from "./library";
import {
  initialShellState,
  withArchiveToggled,
  withDuplicate,
  withFeishu,
  withHistoryOf,
  withLibraryCopy,
  withModelSetup,
  withNewNameDialog,
  withOpenedProject,
  withProjectData,
  withProjectList,
  withRenameDialog,
  withSavedMaterial,
  withSession,
  withSubmittedName,
  type GlobalView,
  type ShellState,
} from "./state";

export const shellNoticeLifetimeMs = 3500;

// A task queued behind the ones already waiting (React's own work among them); unlike a timer,
// not slowed down in a hidden window.
function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

export type ShellModel = ReturnType<typeof createShellModel>;

export function createShellModel(initial: WorkspaceDocument, defaults: ProjectDefaults) {
  let state = initialShellState(initial);
  const listeners = new Set<() => void>();

  const save = (document: WorkspaceDocument) => {
    queueWorkspaceSave(document).catch(() => {
      showNotice(saveFailureNotice);
      set({ saveFailures: state.saveFailures + 1 });
    });
  };

  const getState = () => state;
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  };
  // A change that changes nothing is no change: nothing is saved or drawn again.
  const set = (change: Partial<ShellState> | ((current: ShellState) => ShellState)) => {
    let next: ShellState;
    if (typeof change === "function") next = change(state);
    else {
      const keys = Object.keys(change) as (keyof ShellState)[];
      if (keys.every((key) => Object.is(state[key], change[key]))) return;
      next = { ...state, ...change };
    }
    if (next === state) return;
    const saved = next.document !== state.document;
    state = next;
    if (saved) save(next.document);
    for (const listener of listeners) listener();
  };

  const notice = createNotice((text) => set({ notice: text }), globalThis, shellNoticeLifetimeMs);
  const showNotice = (text: string) => notice.show(text);

  const openProject = (id: string) => set((current) => withOpenedProject(current, id));

  const exportProject = (id: string) => {
    const { document } = state;
    const project = document.projects.find((entry) => entry.id === id);
    if (!project) return;
    downloadText(projectExportText(document, project), projectExportName(project));
    showNotice(exportNotice);
  };

  /**
   * Opens the shell: saves the document as it stands (the seed of a first run, or the loaded
   * document) and keeps a close of the window until the last queued save has been answered.
   * Returns the close.
   */
  const openShell = () => {
    save(state.document);
    // One turn of the page first, so that a change whose save has not been queued yet (a
    // workspace's hand-back, still in an effect) is queued before the wait begins.
    const unlisten = shell.onCloseRequested(async () => {
      await nextTurn();
      const saves = waitForSaves().catch(() => {});
      await (savesUnderWay() ? shell.holdClose(saves) : saves);
    });
    return () => {
      unlisten();
      notice.dispose();
    };
  };

  return {
    getState,
    subscribe,
    open: openShell,
    showNotice,

    // Navigation.
    setView: (view: GlobalView) => set({ view }),
    openProject,
    goProjects: () => set(withProjectList),
    showHistory: (id: string) => set((current) => withHistoryOf(current, id)),
    /** The history's way back to its project. */
    prepareSelected: () => {
      if (state.selected) openProject(state.selected);
    },
    setReplay: (replay: SessionRecord | null) => set({ replay }),

    // The project list.
    setSearch: (search: string) => set({ search }),
    setArchived: (archived: boolean) => set({ archived }),
    duplicateProject: (id: string) => set((current) => withDuplicate(current, id)),
    toggleArchived: (id: string) => set((current) => withArchiveToggled(current, id)),
    exportProject,

    // The name dialog.
    openNewName: () => set(withNewNameDialog),
    openRename: (project: Project) => set((current) => withRenameDialog(current, project)),
    setNameText: (nameText: string) => set({ nameText }),
    closeNameDialog: () => set({ nameDialog: null }),
    submitName: () => set((current) => withSubmittedName(current, defaults)),

    // The material editor: a new material exists only in the editor until it is saved.
    newMaterial: () => set({ editedMaterial: { id: newId(), title: "", content: "", updatedAt: nowIso() } }),
    editMaterial: (material: Material) => set({ editedMaterial: { ...material } }),
    changeEditedMaterial: (editedMaterial: Material) => set({ editedMaterial }),
    closeMaterial: () => set({ editedMaterial: null }),
    saveMaterial: () => set(withSavedMaterial),

    // What the hosted pages hand back.
    saveProjectData: (id: string, data: ProjectDefaults) => set((current) => withProjectData(current, id, data, nowIso())),
    recordSession: (session: SessionRecord) => set((current) => withSession(current, session)),
    copyToLibrary: (material: Material) => set((current) => withLibraryCopy(current, material, newId())),
    changeModelSetup: (part: Parameters<typeof withModelSetup>[1]) => set((current) => withModelSetup(current, part)),
    saveFeishu: (feishu: FeishuConfig) => set((current) => withFeishu(current, feishu)),
  };
}
