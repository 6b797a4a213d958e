// The main window's frame and the owner of the live workspace document.
import { ArrowRight, ChevronLeft, FolderOpen, Layers, Plus, Presentation, Settings } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { AppFooter, Brand, NavButton } from "../components/frame";
import { useStoreState } from "../components/store";
import { Button } from "../components/ui/button";
import { ToastNotice } from "../components/ui/toast";
import { savesUnderWay, storedWorkspace, waitForSaves } from "../lib/bridge/bridge";
import { seedWorkspace, type ProjectDefaults } from "../lib/sample";
import { shell } from "../lib/bridge/native";
import { newId, type Material, type Project, type SessionRecord } from "../lib/document/schema";
import { nowIso } from "../lib/clock";
import { FeishuSettingsPage } from "../settings/FeishuSettingsPage";
import { ModelServicesPage } from "../models/ModelServicesPage";
import { Replay } from "../replay/Replay";
import type { WorkspaceComponent, WorkspaceProps } from "../workspace/hosting";
import { MaterialEditor, NameDialog } from "./dialogs";
import { createDocumentStore } from "./document-store";
import {
  createProject,
  downloadText,
  duplicateProject,
  exportNotice,
  projectExportName,
  projectExportText,
  renameProject,
  saveFailureNotice,
  saveMaterial,
  toggleArchived,
} from "./library";
import { HistoryView, LibraryView, ProjectsView } from "./views";

export type GlobalView = "projects" | "workspace" | "history" | "library" | "models" | "settings";

const noticeLifetimeMs = 3500;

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

function withoutModelSetup(data: ProjectDefaults): Project["data"] {
  const { connections: _connections, bindings: _bindings, ...rest } = data;
  return rest;
}

type WorkspaceHandlers = Pick<WorkspaceProps, "onSave" | "onRecord" | "onBack" | "onHistory" | "onGlobal" | "onOpenLibrary">;

// The page's own copy of its project is taken once, when it opens: the shell re-renders on
// every save, and a copy per render would clone the whole project on every keystroke. For the
// same reason the page keeps the handlers of its first render (they call only the document store
// and React's state setters, which never change) and is drawn again only when its library does,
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
  const [notice, setNotice] = useState("");
  // Every failed save is shown, also one whose notice is still set from the one before.
  const [saveFailures, setSaveFailures] = useState(0);
  const [store] = useState(() =>
    createDocumentStore(storedWorkspace() ?? seedWorkspace(defaults), () => {
      setNotice(saveFailureNotice);
      setSaveFailures((count) => count + 1);
    }),
  );
  const document = useStoreState(store);
  const setDocument = store.change;
  const [view, setView] = useState<GlobalView>("projects");
  const [selected, setSelected] = useState<string | null>(null);
  const [replay, setReplay] = useState<SessionRecord | null>(null);
  const [search, setSearch] = useState("");
  const [archived, setArchived] = useState(false);
  const [nameDialog, setNameDialog] = useState<"new" | "rename" | null>(null);
  const [nameText, setNameText] = useState("");
  const [renameTarget, setRenameTarget] = useState<string | null>(null);
  const [editedMaterial, setEditedMaterial] = useState<Material | null>(null);

  // Marks the first commit of the frame, for the start-up figures.
  useLayoutEffect(() => {
    performance.mark("zemta:library-rendered");
  }, []);

  // The first value is saved as soon as the shell shows.
  useEffect(store.saveNow, []);

  // Closing the window right after a change keeps it: the shell holds the close until the last
  // queued save has been answered. One turn of the page first, so that a change whose save has
  // not been queued yet (its effect still pending) is queued before the wait begins.
  useEffect(
    () =>
      shell.onCloseRequested(async () => {
        await nextTurn();
        const saves = waitForSaves().catch(() => {});
        await (savesUnderWay() ? shell.holdClose(saves) : saves);
      }),
    [],
  );

  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice(""), noticeLifetimeMs);
    return () => window.clearTimeout(timer);
  }, [notice]);

  const selectedProject = document.projects.find((project) => project.id === selected);
  const activeCount = document.projects.filter((project) => !project.archived).length;

  const openProject = (id: string) => {
    setSelected(id);
    setView("workspace");
  };
  const goProjects = () => {
    setView("projects");
    setSearch("");
  };

  const toast = <ToastNotice message={notice} repeat={saveFailures} />;

  if (view === "workspace" && selectedProject) {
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
          onSave={(data) =>
            setDocument((current) => ({
              ...current,
              projects: current.projects.map((project) =>
                project.id === id ? { ...project, data: withoutModelSetup(data), updatedAt: nowIso() } : project,
              ),
            }))
          }
          onRecord={(session) => setDocument((current) => ({ ...current, sessions: [session, ...current.sessions] }))}
          onBack={goProjects}
          onHistory={() => setView("history")}
          onGlobal={setView}
          onOpenLibrary={(material) =>
            setDocument((current) => ({ ...current, materials: [...current.materials, { ...material, id: newId() }] }))
          }
        />
      </>
    );
  }

  if (replay) {
    return (
      <>
        {toast}
        <Replay record={replay} onBack={() => setReplay(null)} />
      </>
    );
  }

  const header = headerFor(view, selectedProject, activeCount);
  let action: ReactNode = null;
  if (view === "projects") {
    action = (
      <Button
        className="primary"
        onClick={() => {
          setNameText("");
          setNameDialog("new");
        }}
      >
        <Plus size={17} />
        新建演讲
      </Button>
    );
  } else if (view === "library") {
    action = (
      <Button
        className="primary"
        onClick={() => setEditedMaterial({ id: newId(), title: "", content: "", updatedAt: nowIso() })}
      >
        <Plus size={16} />
        添加全局资料
      </Button>
    );
  } else if (selectedProject) {
    action = (
      <Button variant="outline" className="secondary" onClick={() => openProject(selectedProject.id)}>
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
        onArchived={setArchived}
        onSearch={setSearch}
        onOpen={(project) => openProject(project.id)}
        onHistory={(project) => {
          setSelected(project.id);
          setView("history");
        }}
        onNew={() => {
          setNameText("");
          setNameDialog("new");
        }}
        onRename={(project) => {
          setRenameTarget(project.id);
          setNameText(project.data.title);
          setNameDialog("rename");
        }}
        onDuplicate={(project) => setDocument((current) => duplicateProject(current, project.id))}
        onExport={(project) => {
          downloadText(projectExportText(document, project), projectExportName(project));
          setNotice(exportNotice);
        }}
        onToggleArchived={(project) => setDocument((current) => toggleArchived(current, project.id))}
        onLibrary={() => setView("library")}
      />
    );
  } else if (view === "history") {
    content = (
      <HistoryView
        sessions={document.sessions.filter((session) => session.projectId === selected)}
        onReplay={setReplay}
        onPrepare={() => selected && openProject(selected)}
      />
    );
  } else if (view === "library") {
    content = <LibraryView document={document} onEdit={(material) => setEditedMaterial({ ...material })} />;
  } else if (view === "models") {
    content = (
      <ModelServicesPage
        connections={document.connections}
        bindings={document.bindings}
        onChange={(part) => setDocument((current) => ({ ...current, ...part }))}
      />
    );
  } else if (view === "settings") {
    content = (
      <FeishuSettingsPage feishu={document.feishu} onSave={(feishu) => setDocument((current) => ({ ...current, feishu }))} />
    );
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
          <Brand onActivate={() => setView("projects")} />
          <div className="workspace-label">本地工作空间</div>
          <nav className="nav-list">
            {nav(
              "演讲项目",
              <Presentation size={19} />,
              view === "projects" || view === "history",
              goProjects,
              <span className="nav-count">{activeCount}</span>,
            )}
            {nav("全局资料库", <FolderOpen size={19} />, view === "library", () => setView("library"))}
            {nav("模型服务", <Layers size={19} />, view === "models", () => setView("models"))}
          </nav>
          <div className="side-bottom">
            {nav("设置", <Settings size={19} />, view === "settings", () => setView("settings"))}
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
          onName={setNameText}
          onClose={() => setNameDialog(null)}
          onSubmit={() => {
            if (nameDialog === "new") {
              const [next, project] = createProject(document, defaults, nameText);
              setDocument(next);
              setNameDialog(null);
              openProject(project.id);
            } else if (renameTarget) {
              setDocument((current) => renameProject(current, renameTarget, nameText));
              setNameDialog(null);
            }
          }}
        />
      ) : null}
      {editedMaterial ? (
        <MaterialEditor
          material={editedMaterial}
          onChange={setEditedMaterial}
          onClose={() => setEditedMaterial(null)}
          onSave={() => {
            setDocument((current) => saveMaterial(current, editedMaterial));
            setEditedMaterial(null);
          }}
        />
      ) : null}
    </>
  );
}

function headerFor(view: GlobalView, project: Project | undefined, activeCount: number) {
  switch (view) {
    case "models":
      return { crumb: "模型服务", title: "模型服务", subtitle: "连接配置与默认模型适用于所有演讲项目。" };
    case "settings":
      return { crumb: "设置", title: "设置", subtitle: "配置全局集成。" };
    case "history":
      return { crumb: "演讲记录", title: project?.data.title ?? "", subtitle: "每次彩排与主讲，都是一份独立记录。" };
    case "library":
      return { crumb: "全局资料库", title: "让知识，在分享中积累。", subtitle: "跨项目复用资料；具体演讲在项目内引用。" };
    default:
      return {
        crumb: "演讲项目",
        title: "下一次分享，从这里开始。",
        subtitle: `${activeCount} 个演讲项目 · 准备好，让知识自然传递。`,
      };
  }
}
