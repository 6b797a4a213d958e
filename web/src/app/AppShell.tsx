// The main window's frame and the owner of the live workspace document.
import { ArrowRight, ChevronLeft, FolderOpen, Layers, Plus, Presentation, Settings } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { AppFooter, Brand, NavButton } from "../components/frame";
import { useStoreState } from "../components/store";
import { Button } from "../components/ui/button";
import { ToastNotice } from "../components/ui/toast";
import { storedWorkspace } from "../lib/bridge/bridge";
import { seedWorkspace, type ProjectDefaults } from "../lib/sample";
import { FeishuSettingsPage } from "../settings/FeishuSettingsPage";
import { ModelServicesPage } from "../models/ModelServicesPage";
import { Replay } from "../replay/Replay";
import type { WorkspaceComponent, WorkspaceProps } from "../workspace/hosting";
import { MaterialEditor, NameDialog } from "./dialogs";
import { createShellModel } from "./model";
import { activeCount as countActive, drawnView, headerFor, historySessions, selectedProject as findSelected } from "./state";
import { HistoryView, LibraryView, ProjectsView } from "./views";

type WorkspaceHandlers = Pick<WorkspaceProps, "onSave" | "onRecord" | "onBack" | "onHistory" | "onGlobal" | "onOpenLibrary">;

// The page's own copy of its project is taken once, when it opens: the shell re-renders on
// every save, and a copy per render would clone the whole project on every keystroke. For the
// same reason the page keeps the handlers of its first render (they call only the shell's model,
// which never changes) and is drawn again only when its library does,
// so a page turn or a keystroke redraws it once, not twice.
function HostedWorkspace({
  Workspace,
  takeInitialData,
  projectId,
  library,
  ...handlers
}: Omit<WorkspaceProps, "initialData"> & { Workspace: WorkspaceComponent; takeInitialData: () => ProjectDefaults }) {
  const [initialData] = useState(takeInitialData);
  const [stable] = useState<WorkspaceHandlers>(handlers);
  return useMemo(
    () => <Workspace projectId={projectId} initialData={initialData} library={library} {...stable} />,
    [Workspace, projectId, initialData, library, stable],
  );
}

export function AppShell({ Workspace, defaults }: { Workspace: WorkspaceComponent; defaults: ProjectDefaults }) {
  const [model] = useState(() => createShellModel(storedWorkspace() ?? seedWorkspace(defaults), defaults));
  const state = useStoreState(model);
  const { document, view, replay, search, archived, nameDialog, nameText, editedMaterial, notice, saveFailures } = state;

  // Marks the first commit of the frame, for the start-up figures.
  useLayoutEffect(() => {
    performance.mark("zemta:library-rendered");
  }, []);

  // The first value is saved as soon as the shell shows; a close of the window waits for the saves.
  useEffect(() => model.open(), [model]);

  const selectedProject = findSelected(state);
  const activeCount = countActive(state);

  const toast = <ToastNotice message={notice} repeat={saveFailures} />;

  const drawn = drawnView(state);
  if (drawn === "workspace" && selectedProject) {
    const id = selectedProject.id;
    return (
      <>
        {toast}
        <HostedWorkspace
          key={id}
          projectId={id}
          takeInitialData={() =>
            structuredClone({
              ...defaults,
              ...selectedProject.data,
              connections: document.connections,
              bindings: document.bindings,
            })
          }
          Workspace={Workspace}
          library={document.materials}
          onSave={(data) => model.saveProjectData(id, data)}
          onRecord={model.recordSession}
          onBack={model.goProjects}
          onHistory={() => model.setView("history")}
          onGlobal={model.setView}
          onOpenLibrary={model.copyToLibrary}
        />
      </>
    );
  }

  if (drawn === "replay" && replay) {
    return (
      <>
        {toast}
        <Replay record={replay} onBack={() => model.setReplay(null)} />
      </>
    );
  }

  const header = headerFor(state);
  let action: ReactNode = null;
  if (view === "projects") {
    action = (
      <Button className="primary" onClick={model.openNewName}>
        <Plus size={17} />
        新建演讲
      </Button>
    );
  } else if (view === "library") {
    action = (
      <Button className="primary" onClick={model.newMaterial}>
        <Plus size={16} />
        添加全局资料
      </Button>
    );
  } else if (selectedProject) {
    action = (
      <Button variant="outline" className="secondary" onClick={() => model.openProject(selectedProject.id)}>
        <ChevronLeft size={16} />
        返回项目
      </Button>
    );
  }

  let content: ReactNode = null;
  if (view === "projects") {
    content = (
      <ProjectsView
        document={document}
        archived={archived}
        search={search}
        onArchived={model.setArchived}
        onSearch={model.setSearch}
        onOpen={(project) => model.openProject(project.id)}
        onHistory={(project) => model.showHistory(project.id)}
        onNew={model.openNewName}
        onRename={model.openRename}
        onDuplicate={(project) => model.duplicateProject(project.id)}
        onExport={(project) => model.exportProject(project.id)}
        onToggleArchived={(project) => model.toggleArchived(project.id)}
        onLibrary={() => model.setView("library")}
      />
    );
  } else if (view === "history") {
    content = <HistoryView sessions={historySessions(state)} onReplay={model.setReplay} onPrepare={model.prepareSelected} />;
  } else if (view === "library") {
    content = <LibraryView document={document} onEdit={model.editMaterial} />;
  } else if (view === "models") {
    content = <ModelServicesPage connections={document.connections} bindings={document.bindings} onChange={model.changeModelSetup} />;
  } else if (view === "settings") {
    content = <FeishuSettingsPage feishu={document.feishu} onSave={model.saveFeishu} />;
  }

  const nav = (label: string, icon: ReactNode, active: boolean, onClick: () => void, extra?: ReactNode) => (
    <NavButton label={label} icon={icon} active={active} onClick={onClick}>
      {extra}
    </NavButton>
  );

  return (
    <>
      {toast}
      <div className="app-shell">
        <aside className="sidebar">
          <Brand onActivate={() => model.setView("projects")} />
          <div className="workspace-label">本地工作空间</div>
          <nav className="nav-list">
            {nav(
              "演讲项目",
              <Presentation size={19} />,
              view === "projects" || view === "history",
              model.goProjects,
              <span className="nav-count">{activeCount}</span>,
            )}
            {nav("全局资料库", <FolderOpen size={19} />, view === "library", () => model.setView("library"))}
            {nav("模型服务", <Layers size={19} />, view === "models", () => model.setView("models"))}
          </nav>
          <div className="side-bottom">
            {nav("设置", <Settings size={19} />, view === "settings", () => model.setView("settings"))}
          </div>
        </aside>
        <main className="main">
          <header className="main-header">
            <div>
              <div className="breadcrumb">
                工作空间 <ArrowRight size={11} />
                {header.crumb}
              </div>
              <h1>{header.title}</h1>
              <p className="subtitle">{header.subtitle}</p>
            </div>
            {action ? <div className="header-actions">{action}</div> : null}
          </header>
          <div className="view-content">{content}</div>
          <AppFooter />
        </main>
      </div>
      {nameDialog ? (
        <NameDialog
          mode={nameDialog}
          name={nameText}
          onName={model.setNameText}
          onClose={model.closeNameDialog}
          onSubmit={model.submitName}
        />
      ) : null}
      {editedMaterial ? (
        <MaterialEditor
          material={editedMaterial}
          onChange={model.changeEditedMaterial}
          onClose={model.closeMaterial}
          onSave={model.saveMaterial}
        />
      ) : null}
    </>
  );
}
