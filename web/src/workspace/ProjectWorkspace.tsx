// The project workspace: the working copy of one project, its frame (sidebar, header, step bar,
// footer, notices, dialogs) and the operations the steps share.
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
import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { AppFooter, Brand, NavButton } from "../components/frame";
import { Button } from "../components/ui/button";
import { Modal } from "../components/ui/dialog";
import { ToastNotice } from "../components/ui/toast";
import { openPresentation, stagePdfAsset, updatePresentation, type PresentationPayload } from "../lib/bridge/bridge";
import { openPdfAsset } from "../lib/pdf/asset";
import { drawAhead, type PdfDocument } from "../lib/pdf/render";
import { defaultProjectData } from "../lib/sample";
import { countScriptChars } from "../lib/text";
import { newId, type Slide } from "../lib/document/schema";
import { GenerateScriptPanel } from "./GenerateScriptPanel";
import type { WorkspaceProps } from "./hosting";
import { ListenBody } from "./ListenBody";
import { useLive, withEvent } from "./live";
import { LiveDialog, LiveStep } from "./LiveStep";
import { MaterialsView } from "./Materials";
import { useNotice } from "./notice";
import { guardInflation } from "../lib/pdf/guard";
import { readDeck, streamPdfFile, type ReadDeck } from "../lib/pdf/import";
import { PreviewCard, previewScale, Readiness, ScriptCard, type ShownPage } from "./PrepareArea";
import {
  clampPage,
  connectionById,
  currentSlideOf,
  isLiveReady,
  isPdfFile,
  materialsInUse,
  minutesText,
  pageEvent,
  patchClearsCheck,
  scriptsComplete as allScriptsWritten,
  slidesWithGenerated,
  titleFromFileName,
  withPageScript,
  type DialogName,
  type ProjectPatch,
  type Recorder,
  type Step,
  type WorkingCopy,
  type WorkspaceView,
} from "./project";
import { ProjectSettings } from "./ProjectSettings";
import { RehearseStep } from "./RehearseStep";
import type { WorkspaceApi } from "./step-props";

const importFailure = "无法读取该 PDF，请检查文件或密码保护";

const steps = [
  { label: "准备内容", Icon: FileText },
  { label: "彩排检查", Icon: CircleCheck },
  { label: "现场主讲", Icon: Radio },
] as const;

// How long the cards around the preview may wait for its draw after a turn.
const cardsLag = 100;

export function ProjectWorkspace(props: WorkspaceProps) {
  const { initialData, library, onSave, onBack, onHistory, onGlobal, onOpenLibrary, onRecord } = props;
  const [workingCopy, setWorkingCopy] = useState<WorkingCopy>(() => {
    const { confirmed: _confirmed, ...data } = { ...defaultProjectData, ...initialData };
    return data;
  });
  const [confirmed, showConfirmed] = useState(initialData.confirmed === true);
  // The working copy and the confirmation as they stand once every change made so far has been
  // rendered, and what was last handed back: a keystroke hands its change back from its handler,
  // ahead of its own render, and the render's effect then finds nothing new to hand back.
  const latest = useRef({ copy: workingCopy, confirmed });
  const handed = useRef<{ copy: WorkingCopy; confirmed: boolean } | null>(null);
  const setConfirmed = (value: boolean) => {
    latest.current = { ...latest.current, confirmed: value };
    showConfirmed(value);
  };
  const [workspaceView, setWorkspaceView] = useState<WorkspaceView>("演讲项目");
  const [step, setStep] = useState<Step>(0);
  const [dialog, setDialog] = useState<DialogName>("");
  const [notice, showNotice] = useNotice();
  const [pdfDocument, setPdfDocument] = useState<PdfDocument | null>(null);
  const [importing, setImporting] = useState(false);
  const [importProgress, setImportProgress] = useState("");
  const [previewVersion, setPreviewVersion] = useState(0);
  const [previewPage, setPreviewPage] = useState(workingCopy.page);
  const [speakerVoice, setSpeakerVoice] = useState(
    () => connectionById(initialData.connections, initialData.bindings.tts)?.voice ?? "",
  );
  const [checkDone, setCheckDone] = useState(false);
  const [checking, setChecking] = useState(false);
  const [ttsStatus, setTtsStatus] = useState("");
  const [audioConfirmed, setAudioConfirmed] = useState(false);
  const [shareHelpOpen, setShareHelpOpen] = useState(false);
  const [narrating, setNarrating] = useState(false);
  const [pageProgress, setPageProgress] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [narrationError, setNarrationError] = useState("");
  const [recorder, showRecorder] = useState<Recorder | null>(null);
  // The running record as the changes made so far left it, before they are rendered: a click or
  // a narration callback in the moment after a turn notes its event behind the turn's.
  const recorderNow = useRef<Recorder | null>(null);
  const setRecorder = (value: Recorder | null) => {
    recorderNow.current = value;
    showRecorder(value);
  };
  const [pagesReached, setPagesReached] = useState(0);
  const stopNarration = useRef<() => void>(() => {});
  const fileInput = useRef<HTMLInputElement>(null);
  const open = useRef(true);
  // Ends a running import's read when the workspace closes.
  const closing = useRef(new AbortController());

  const { page, slides } = workingCopy;
  const currentSlide = currentSlideOf(workingCopy);
  const ttsConnection = connectionById(workingCopy.connections, workingCopy.bindings.tts);
  const recording = recorder !== null;
  const scriptsComplete = allScriptsWritten(slides);
  const liveReady = isLiveReady({
    checkDone,
    checking,
    ttsStatus,
    ttsConnection,
    speakerVoice,
    audioConfirmed,
    slides,
    meetingUrl: workingCopy.meetingUrl,
  });
  const materials = useMemo(
    () => materialsInUse(library, workingCopy.materialIds, workingCopy.projectMaterials),
    [library, workingCopy.materialIds, workingCopy.projectMaterials],
  );

  const updateProject = (patch: ProjectPatch) => {
    const copy = { ...latest.current.copy, ...patch };
    latest.current = { ...latest.current, copy };
    setWorkingCopy(() => copy);
    if (patchClearsCheck(patch)) setCheckDone(false);
  };

  const handBack = () => {
    const { copy, confirmed } = latest.current;
    if (handed.current?.copy === copy && handed.current.confirmed === confirmed) return;
    handed.current = latest.current;
    onSave({ ...copy, confirmed });
  };

  useEffect(
    () => () => {
      open.current = false;
      closing.current.abort();
    },
    [],
  );

  // Every change of the working copy or of the confirmation is handed back whole, and once on
  // opening (which refreshes the project's time of last edit); a keystroke's change already from
  // its handler. The shell queues the save at once: what that costs ahead of the key's paint is
  // the serialiser's check of the unchanged records and a small first piece of the body; the
  // rest of the body leaves in later tasks.
  useEffect(handBack, [workingCopy, confirmed]);

  const openStoredPdf = (id: string) =>
    (async () => {
      const doc = await openPdfAsset(id);
      if (open.current) setPdfDocument(doc);
      else doc.destroy();
    })().catch(() => open.current && showNotice("本地 PDF 读取失败，请重新导入"));

  // The stored PDF is opened once per opening and kept while the workspace lives, and again
  // after a refused import, whose read ended the worker it was open on.
  useEffect(() => {
    const id = initialData.pdfAssetId;
    if (id) openStoredPdf(id);
  }, []);

  // A replaced or abandoned document is released once everything drawing from it has stopped.
  useEffect(() => {
    if (!pdfDocument) return;
    return () => void setTimeout(() => pdfDocument.destroy(), 0);
  }, [pdfDocument]);

  const payload = (): PresentationPayload => ({
    title: workingCopy.title,
    slide: currentSlide,
    page,
    pdfAssetId: workingCopy.pdfAssetId,
  });

  useEffect(() => {
    updatePresentation(payload()).catch(() => showNotice("演示窗口同步失败，请重新打开"));
  }, [page, pdfDocument, step, previewVersion]);

  const openAudienceWindow = () => {
    openPresentation(payload()).catch(() => showNotice("无法打开演示窗口，请重试"));
  };

  // `index` may come from the render before a turn that is already made (a click right after the
  // narration turned the page): compared with the page as it now stands, not with that render's.
  const goToPage = (index: number) => {
    const { slides, page } = latest.current.copy;
    const target = clampPage(index, slides.length);
    if (target === page) return;
    // The preview's draw of the new page starts now, before the turn itself reaches the window.
    if (pdfDocument && workspaceView === "演讲项目" && step !== 1) drawAhead(pdfDocument, target + 1, previewScale);
    stopNarration.current();
    setNarrationError("");
    updateProject({ page: target });
    setPageProgress(0);
    const running = recorderNow.current;
    if (running) setRecorder(withEvent(running, pageEvent(running, slides, target, newId(), Date.now())));
  };

  // `index`: the page the edit was made on, which the editor may still show for a moment after a
  // turn (see ShownPage).
  const setPageScript = (text: string, index?: number) => {
    const { slides, page } = latest.current.copy;
    updateProject({ slides: withPageScript(slides, index ?? page, text) });
    setConfirmed(false);
    handBack();
  };

  const selectStep = (index: Step) => {
    if (recording && index !== 2) return showNotice("请先结束当前演讲，再返回准备或彩排");
    if (index === 2 && step !== 2) {
      showNotice(liveReady ? "请从彩排页开始主讲" : "请先通过彩排检查");
      return setStep(1);
    }
    setStep(index);
  };

  const leaveWorkspace = () => (recording ? setDialog("leave") : onBack());

  const importPdf = async (file: File | undefined) => {
    if (!file) return;
    try {
      if (!isPdfFile(file)) return showNotice("请选择 PDF 文件");
      setImporting(true);
      const assetId = newId();
      // The file is staged while it is read (the shell copies it itself, or every slice goes there
      // as it is read), and each slice goes on into pdf.js's worker. It is stored only once pdf.js
      // has read the whole deck: a file it refuses is let go of, and leaves nothing in the store.
      const store = stagePdfAsset(assetId, file);
      // Each slice is also checked for streams that inflate beyond what a page may hold.
      const guard = guardInflation(file);
      const { source, read, stop } = streamPdfFile(file, (offset, bytes) => {
        store.add(offset, bytes);
        guard.add(offset, bytes);
      });
      // Progress is drawn at most every 250 ms: each redraw repaints the window, which costs more
      // than reading a page.
      let shownAt = 0;
      let deck: ReadDeck;
      try {
        deck = await readDeck(
          source,
          (done, total) => {
            const now = performance.now();
            if (!open.current || (now - shownAt < 250 && done < total)) return;
            shownAt = now;
            setImportProgress(`${done} / ${total}`);
          },
          // The first page, shown once the import ends, is drawn while the text and the store finish.
          (document) => drawAhead(document, 1, previewScale),
          read,
          { check: guard.done, signal: closing.current.signal },
        );
      } catch (failure) {
        stop();
        guard.stop();
        const shown = latest.current.copy.pdfAssetId;
        if (open.current && shown) openStoredPdf(shown);
        await store.abandon();
        throw failure;
      }
      if (!open.current) {
        deck.document.destroy();
        return void (await store.abandon());
      }
      try {
        await store.save();
      } catch (failure) {
        deck.document.destroy();
        throw failure;
      }
      if (!open.current) return void deck.document.destroy();
      setPdfDocument(deck.document);
      updateProject({
        pdfAssetId: assetId,
        pdfName: file.name,
        title: titleFromFileName(file.name),
        slides: deck.slides,
        page: 0,
      });
      setConfirmed(false);
      setCheckDone(false);
      setNarrating(false);
      setStep(0);
      showNotice(`已在本地导入 ${deck.slides.length} 页，尚未生成讲稿`);
    } catch {
      if (open.current) showNotice(importFailure);
    } finally {
      if (open.current) {
        setImporting(false);
        setImportProgress("");
      }
      // A refusal too: the same file can then be chosen again.
      if (fileInput.current) fileInput.current.value = "";
    }
  };

  const confirmScripts = () => {
    if (!scriptsComplete) return showNotice("请先补齐所有页面的讲稿");
    setConfirmed(true);
    showNotice("已确认所有逐页讲稿");
  };

  // Acts on the working copy as it stands when the run ends, not as it stood at the click: a deck
  // imported since the run began is not overwritten.
  const onGenerated = (scripts: string[], ranOn: readonly Slide[]) => {
    const generated = slidesWithGenerated(latest.current.copy.slides, ranOn, scripts);
    if (!generated) return;
    updateProject({ slides: generated });
    setConfirmed(false);
    setCheckDone(false);
    setDialog("");
    const chars = scripts.reduce((sum, script) => sum + countScriptChars(script), 0);
    showNotice(`讲稿已生成，整场预计 ${minutesText(chars)} 分钟，请审阅确认`);
  };

  const api: WorkspaceApi = {
    workingCopy,
    library,
    page,
    slides,
    currentSlide,
    step,
    dialog,
    pdfDocument,
    ttsConnection,
    confirmed,
    scriptsComplete,
    recording,
    liveReady,
    materials,
    updateProject,
    showNotice,
    goToPage,
    setStep,
    setDialog,
    openAudienceWindow,
    onRecord,
    onBack,
    checkDone,
    setCheckDone,
    checking,
    setChecking,
    ttsStatus,
    setTtsStatus,
    audioConfirmed,
    setAudioConfirmed,
    shareHelpOpen,
    setShareHelpOpen,
    speakerVoice,
    setSpeakerVoice,
    narrating,
    setNarrating,
    pageProgress,
    setPageProgress,
    elapsedSeconds,
    setElapsedSeconds,
    narrationError,
    setNarrationError,
    recorder,
    setRecorder,
    current: () => ({ copy: latest.current.copy, recorder: recorderNow.current }),
    pagesReached,
    setPagesReached,
    stopNarration,
  };
  const live = useLive(api, props.projectId, onHistory);

  const inProject = workspaceView === "演讲项目";
  // With a PDF preview on screen, the cards follow the page the preview has drawn (see ShownPage);
  // otherwise they follow the page at once.
  const previewShown = pdfDocument !== null && inProject && step !== 1;
  if (!previewShown && previewPage !== page) setPreviewPage(page);
  const shownIndex = previewShown ? clampPage(previewPage, slides.length) : page;
  const shown: ShownPage = { page: shownIndex, slide: slides[shownIndex] ?? currentSlide };
  // However slow the preview's draw, the cards show the current page at most `cardsLag` ms after
  // a turn; a failed draw brings them at once.
  const lagging = previewShown && previewPage !== page;
  useEffect(() => {
    if (!lagging) return;
    const due = setTimeout(() => setPreviewPage(latest.current.copy.page), cardsLag);
    return () => clearTimeout(due);
  }, [lagging]);
  // Called as the preview takes its page: the cards follow in a task after the next frame, so
  // that frame paints the new slide alone. A page the turns have since left is not shown again.
  const previewDrawn = (drawn: number) =>
    void requestAnimationFrame(() =>
      setTimeout(() => {
        if (drawn === latest.current.copy.page) setPreviewPage(drawn);
        setPreviewVersion((version) => version + 1);
      }, 0),
    );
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
              onClick={() => setWorkspaceView("演讲项目")}
            />
            <NavButton
              label="演讲资料"
              icon={<FolderOpen size={19} />}
              active={!inProject}
              onClick={() => setWorkspaceView("演讲资料")}
            />
          </nav>
          <div className="side-bottom">
            <NavButton
              label="设置"
              icon={<Settings size={19} />}
              active={false}
              onClick={() => (recording ? showNotice("请先结束当前演讲，再进入全局配置") : onGlobal("settings"))}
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
                onClick={() => (recording ? showNotice("请先结束当前演讲") : onHistory())}
              >
                <Clock size={15} />
                演讲记录
              </Button>
              <Button variant="ghost" className="icon-btn" aria-label="演讲设置" title="演讲设置" onClick={() => setDialog("project")}>
                <SlidersHorizontal size={17} />
              </Button>
              {step === 2 ? (
                <Button className="primary" onClick={() => setDialog("end")}>
                  <Square size={14} />
                  结束演讲
                </Button>
              ) : (
                <Button
                  className="primary"
                  onClick={() => {
                    // From the materials view too: the rehearsal shows in the project view.
                    setWorkspaceView("演讲项目");
                    setStep(1);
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
                      onClick={() => selectStep(index as Step)}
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
                <RehearseStep api={api} live={live} />
              ) : (
                <>
                  <div className="workspace">
                    <PreviewCard api={api} shown={shown} onRendered={previewDrawn} onFailed={setPreviewPage} />
                    <ScriptCard
                      api={api}
                      shown={shown}
                      onScript={setPageScript}
                      onCatchUp={() => flushSync(() => setPreviewPage(page))}
                      live={<LiveStep api={api} live={live} />} />
                  </div>
                  {step === 0 ? <Readiness api={api} onChooseFile={chooseFile} onConfirm={confirmScripts} onModels={() => onGlobal("models")} /> : null}
                </>
              )}
            </>
          ) : (
            <MaterialsView api={api} onOpenLibrary={onOpenLibrary} />
          )}
          <AppFooter />
        </main>
      </div>
      <Modal
        open={dialog !== ""}
        onOpenChange={(next) => !next && setDialog("")}
        title={dialog === "project" ? "演讲设置" : "操作面板"}
      >
        <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭" onClick={() => setDialog("")}>
          <X size={19} />
        </Button>
        {dialog === "project" ? (
          <ProjectSettings
            copy={workingCopy}
            onChange={updateProject}
            onDone={() => {
              setDialog("");
              showNotice("演讲设置已保存");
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
            onGenerated={onGenerated}
          />
        ) : null}
        {dialog === "listen" ? <ListenBody connection={ttsConnection} text={currentSlide.script} initialVoice={speakerVoice} /> : null}
        {dialog === "end" || dialog === "summary" || dialog === "leave" ? <LiveDialog name={dialog} api={api} live={live} /> : null}
      </Modal>
    </>
  );
}
