import "./styles/index.css";
import "./lib/pdf/pdfjs";
import { createRoot } from "react-dom/client";
import { AppShell } from "./app/AppShell";
import { ErrorBoundary, StartupError } from "./app/ErrorBoundary";
import { AudienceView } from "./audience/AudienceView";
import { Toaster, ToastNotice } from "./components/ui/toast";
import { desktopRuntime, loadInitialWorkspace } from "./lib/bridge/bridge";
import { shell } from "./lib/bridge/native";
import { previewSlidesFrom } from "./lib/bridge/preview";
import { takeInterruptedImport } from "./lib/pdf/interrupted";
import { defaultProjectData } from "./lib/sample";
import { slideMarkup } from "./slides/slide-html";
import { ProjectWorkspace } from "./workspace/ProjectWorkspace";

previewSlidesFrom(slideMarkup);

const root = createRoot(document.getElementById("root")!);

if (desktopRuntime) {
  document.documentElement.dataset.runtime = "desktop";
  if (navigator.platform.startsWith("Mac")) document.documentElement.dataset.platform = "macos";
}

if (new URLSearchParams(window.location.search).get("view") === "presentation") {
  root.render(
    <ErrorBoundary>
      <AudienceView />
    </ErrorBoundary>,
  );
} else {
  loadInitialWorkspace().then(
    () => {
      performance.mark("zemta:workspace-validated");
      root.render(
        <ErrorBoundary>
          <Toaster theme="light" position="bottom-center" compactPosition="top-center" />
          <ToastNotice message={takeInterruptedImport()} />
          {desktopRuntime ? <div className="desktop-dragbar" {...shell.dragRegion} /> : null}
          <AppShell Workspace={ProjectWorkspace} defaults={defaultProjectData} />
        </ErrorBoundary>,
      );
    },
    () => root.render(<StartupError />),
  );
}
