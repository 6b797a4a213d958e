// The project workspace: the frame of one opened project (sidebar, header, step bar, footer,
// notices, dialogs) around its steps, drawn from the project's model (model.ts).
import {
  ArrowLeft,
  ChevronRight,
  CircleCheck,
  Clock,
  FileText,
  FolderOpen,
  Play,
  Radio,
  Settings,
  SlidersHorizontal,
  Square,
  Upload,
  X,
} from "lucide-react";
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { AppFooter, Brand, NavButton } from "../components/frame";
import { useStoreState } from "../components/store";
import { Button } from "../components/ui/button";
import { Modal } from "../components/ui/dialog";
import { ToastNotice } from "../components/ui/toast";
import { GenerateScriptPanel } from "./GenerateScriptPanel";
import type { WorkspaceProps } from "./hosting";
import { ListenBody } from "./ListenBody";
import { useLiveNarration } from "./live-narration";
import { LiveDialog, LiveStep } from "./LiveStep";
import { MaterialsView } from "./Materials";
import { createWorkspaceModel } from "./model";
import { PreviewCard, Readiness, ScriptCard } from "./PrepareArea";
import { connectionById, materialsInUse, type Step } from "./project";
import { ProjectSettings } from "./ProjectSettings";
import { RehearseStep } from "./RehearseStep";
import { currentSlide, recording as isRecording, shownPage, ttsConnection } from "./state";

const steps = [
  { label: "准备内容", Icon: FileText },
  { label: "彩排检查", Icon: CircleCheck },
  { label: "现场主讲", Icon: Radio },
] as const;

export function ProjectWorkspace(props: WorkspaceProps) {
  const { library, onBack, onHistory, onGlobal, onOpenLibrary } = props;
  // One model per opening: the shell mounts the workspace afresh for every opening.
  const [model] = useState(() => createWorkspaceModel(props));
  const state = useStoreState(model);
  const { workingCopy, step, dialog, workspaceView, importing, importProgress, notice } = state;
  const { page, slides } = workingCopy;
  const recording = isRecording(state);
  const narration = useLiveNarration(model, state);
  const fileInput = useRef<HTMLInputElement>(null);

  // Opens the project (its hand-back, the stored PDF, the audience window); the close ends what
  // the model runs.
  useEffect(() => model.open(), [model]);
  // After every render: the hand-back of what changed, the audience window's sync, the release of
  // a replaced document, and the timers that follow the drawn state.
  useEffect(() => model.rendered(state));
  useLayoutEffect(() => model.setLibrary(library), [model, library]);

  const materials = useMemo(
    () => materialsInUse(library, workingCopy.materialIds, workingCopy.projectMaterials),
    [library, workingCopy.materialIds, workingCopy.projectMaterials],
  );
  const leaveWorkspace = () => (isRecording(model.getState()) ? model.setDialog("leave") : onBack());
  const importPdf = (file: File | undefined) =>
    // A refusal too: the same file can then be chosen again.
    model.importPdf(file).finally(() => {
      if (fileInput.current) fileInput.current.value = "";
    });

  const inProject = workspaceView === "演讲项目";
  const shown = shownPage(state);
  const mainClass = ["main", inProject && step !== 1 ? "workspace-main" : "", inProject && step === 2 ? "workspace-live" : ""]
    .filter(Boolean)
    .join(" ");
  const chooseFile = () => fileInput.current?.click();

  return (
    <>
      <ToastNotice message={notice} />
      <div className="app-shell">
        <aside className="sidebar">
          <Brand onActivate={leaveWorkspace} />
          <div className="workspace-label">个人工作空间</div>
          <nav className="nav-list">
            <NavButton label="返回项目列表" title="返回项目列表" icon={<ArrowLeft size={19} />} active={false} onClick={leaveWorkspace} />
            <NavButton
              label="准备工作台"
              icon={<FileText size={19} />}
              active={inProject}
              onClick={() => model.setWorkspaceView("演讲项目")}
            />
            <NavButton
              label="演讲资料"
              icon={<FolderOpen size={19} />}
              active={!inProject}
              onClick={() => model.setWorkspaceView("演讲资料")}
            />
          </nav>
          <div className="side-bottom">
            <NavButton
              label="设置"
              icon={<Settings size={19} />}
              active={false}
              onClick={() => (recording ? model.showNotice("请先结束当前演讲，再进入全局配置") : onGlobal("settings"))}
            />
          </div>
        </aside>
        <main className={mainClass}>
          <input
            ref={fileInput}
            type="file"
            accept="application/pdf"
            hidden
            aria-label="选择 PDF 文件"
            onChange={(event) => importPdf(event.target.files?.[0])}
          />
          <header className="main-header">
            <div>
              <div className="breadcrumb">
                <Button variant="ghost" className="breadcrumb-back" onClick={leaveWorkspace}>
                  项目列表
                </Button>
                <ChevronRight size={11} />
                <span>{workingCopy.title}</span>
              </div>
              <h1>{inProject ? workingCopy.title : "演讲资料"}</h1>
              <p className="subtitle">
                <span>{workingCopy.audience}</span>
                <span>预计 {workingCopy.minutes} 分钟</span>
                <span className="saved">
                  <CircleCheck size={12} />
                  已保存至本机
                </span>
              </p>
            </div>
            <div className="header-actions">
              <Button
                variant="outline"
                className="secondary history-entry"
                onClick={() => (recording ? model.showNotice("请先结束当前演讲") : onHistory())}
              >
                <Clock size={15} />
                演讲记录
              </Button>
              <Button variant="ghost" className="icon-btn" aria-label="演讲设置" title="演讲设置" onClick={() => model.setDialog("project")}>
                <SlidersHorizontal size={17} />
              </Button>
              {step === 2 ? (
                <Button className="primary" onClick={() => model.setDialog("end")}>
                  <Square size={14} />
                  结束演讲
                </Button>
              ) : (
                <Button
                  className="primary"
                  onClick={() => {
                    // From the materials view too: the rehearsal shows in the project view.
                    model.setWorkspaceView("演讲项目");
                    model.setStep(1);
                  }}
                >
                  <Play size={14} />
                  进入彩排
                </Button>
              )}
            </div>
          </header>
          {inProject ? (
            <>
              <div className="workflow">
                {steps.map(({ label, Icon }, index) => (
                  <Fragment key={label}>
                    {index > 0 ? <ChevronRight className="step-arrow" size={15} /> : null}
                    <Button
                      variant="ghost"
                      className={index === step ? "step selected" : "step"}
                      aria-pressed={index === step}
                      onClick={() => model.selectStep(index as Step)}
                    >
                      <Icon size={15} />
                      {label}
                      <small>{`0${index + 1}`}</small>
                    </Button>
                  </Fragment>
                ))}
                {importing && importProgress ? (
                  <span className="import-progress" role="status">
                    {importProgress}
                  </span>
                ) : null}
                <Button variant="ghost" className="text-btn import-btn" disabled={importing || step === 2} onClick={chooseFile}>
                  <Upload size={14} />
                  {importing ? "读取中…" : "导入 PDF"}
                </Button>
              </div>
              {step === 1 ? (
                <RehearseStep state={state} model={model} />
              ) : (
                <>
                  <div className="workspace">
                    <PreviewCard state={state} model={model} shown={shown} />
                    <ScriptCard
                      state={state}
                      model={model}
                      shown={shown}
                      onCatchUp={() => flushSync(model.catchUpPreview)}
                      live={<LiveStep state={state} model={model} narration={narration} />} />
                  </div>
                  {step === 0 ? <Readiness state={state} model={model} onChooseFile={chooseFile} onModels={() => onGlobal("models")} /> : null}
                </>
              )}
            </>
          ) : (
            <MaterialsView state={state} library={library} model={model} onOpenLibrary={onOpenLibrary} />
          )}
          <AppFooter />
        </main>
      </div>
      <Modal
        open={dialog !== ""}
        onOpenChange={(next) => !next && model.setDialog("")}
        title={dialog === "project" ? "演讲设置" : "操作面板"}
      >
        <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={() => model.setDialog("")}>
          <X size={19} />
        </Button>
        {dialog === "project" ? (
          <ProjectSettings
            copy={workingCopy}
            onChange={model.updateProject}
            onDone={() => {
              model.setDialog("");
              model.showNotice("演讲设置已保存");
            }}
          />
        ) : null}
        {dialog === "generate" || dialog === "generate-all" ? (
          <GenerateScriptPanel
            // A new deck (each import stores under a new asset id) ends a run begun on the old
            // one, as closing the dialog would, and offers a fresh run on the new one.
            key={workingCopy.pdfAssetId}
            connection={connectionById(workingCopy.connections, workingCopy.bindings.script)}
            slides={slides}
            page={page}
            all={dialog === "generate-all"}
            minutes={workingCopy.minutes}
            audience={workingCopy.audience}
            tone={workingCopy.tone}
            notes={workingCopy.notes}
            materials={materials}
            onGenerated={model.onGenerated}
          />
        ) : null}
        {dialog === "listen" ? <ListenBody connection={ttsConnection(state)} text={currentSlide(state).script} initialVoice={state.speakerVoice} /> : null}
        {dialog === "end" || dialog === "summary" || dialog === "leave" ? <LiveDialog name={dialog} state={state} model={model} onBack={onBack} onHistory={onHistory} /> : null}
      </Modal>
    </>
  );
}
