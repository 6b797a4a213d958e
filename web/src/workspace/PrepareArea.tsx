// The working area of the prepare and live steps: the preview card and the script card, and in
// the prepare step the readiness strip under them.
import {
  ChevronLeft,
  ChevronRight,
  CircleCheck,
  Clock,
  ExternalLink,
  FileText,
  Play,
  Presentation,
  RefreshCw,
  Sparkles,
} from "lucide-react";
import { memo, useLayoutEffect, useRef, type ReactNode } from "react";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Textarea } from "../components/ui/input";
import type { Slide } from "../lib/document/schema";
import { isRenderCancel, renderPage, type PdfDocument } from "../lib/pdf/render";
import { pad2 } from "../lib/text";
import { SampleSlide } from "../slides/SampleSlide";
import type { WorkspaceModel } from "./model";
import { scriptMinutes } from "./project";
import { currentSlide, liveReady, previewScale, type ShownPage, type WorkspaceState } from "./state";

type PreviewModel = Pick<WorkspaceModel, "previewDrawn" | "previewFailed">;

// Draws the current page; a newer page or document, or leaving, cancels the draw in progress.
function PdfPreview({ doc, page, model }: { doc: PdfDocument; page: number; model: PreviewModel }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  // Started before the browser paints the turn, so the draw does not wait for that paint.
  useLayoutEffect(() => {
    if (!canvas.current) return;
    let live = true;
    const render = renderPage(doc, page + 1, previewScale, canvas.current);
    render.promise.then(
      () => {
        if (!live) return;
        // Which page the canvas holds, for whoever watches the window.
        if (canvas.current) canvas.current.dataset.drawn = String(page);
        // The cards follow in a task after the next frame, so that frame paints the new slide
        // alone.
        requestAnimationFrame(() => setTimeout(() => model.previewDrawn(page), 0));
        // The neighbours' page records are fetched (not drawn), so a turn to them starts drawing
        // at once.
        for (const neighbour of [page, page + 2]) {
          if (neighbour >= 1 && neighbour <= doc.numPages) doc.getPage(neighbour).catch(() => {});
        }
      },
      (failure) => live && !isRenderCancel(failure) && model.previewFailed(page),
    );
    return () => {
      live = false;
      render.cancel();
    };
  }, [doc, page, model]);
  return <canvas ref={canvas} />;
}

// Plain buttons, each redrawn only when its own slide or mark changes: a deck may have hundreds.
const Thumbnail = memo(function Thumbnail({
  slide,
  index,
  current,
  onPick,
}: {
  slide: { title: string };
  index: number;
  current: boolean;
  onPick: (index: number) => void;
}) {
  return (
    <button
      type="button"
      className={current ? "thumbnail current" : "thumbnail"}
      aria-label={`第 ${index + 1} 页：${slide.title}`}
      onClick={() => onPick(index)}
    >
      <b className="thumb-number">{pad2(index + 1)}</b>
      <span>{slide.title}</span>
      <span className="thumb-lines">
        <i />
        <i />
        <i />
      </span>
    </button>
  );
});

// `goToPage` is the model's, which never changes, so a page turn redraws two tiles, not all.
function Thumbnails({ slides, page, goToPage }: { slides: readonly Slide[]; page: number; goToPage: (index: number) => void }) {
  return (
    <div className="thumbnails">
      {slides.map((slide, index) => (
        <Thumbnail key={index} slide={slide} index={index} current={index === page} onPick={goToPage} />
      ))}
    </div>
  );
}

export function PreviewCard({
  state,
  model,
  shown,
}: {
  state: WorkspaceState;
  model: PreviewModel & Pick<WorkspaceModel, "goToPage" | "openAudienceWindow">;
  shown: ShownPage;
}) {
  const { pdfDocument, workingCopy, step } = state;
  const { page, slides } = workingCopy;
  return (
    <Card className="card preview-card">
      <div className="card-heading">
        <h3>
          <Presentation size={17} />
          {step === 2 ? "正在演示" : "幻灯片预览"}
        </h3>
        <div className="page-controls">
          <span>
            {pad2(shown.page + 1)} / {pad2(slides.length)}
          </span>
          <Button variant="ghost" className="round-btn" aria-label="上一页" disabled={page <= 0} onClick={() => model.goToPage(page - 1)}>
            <ChevronLeft size={15} />
          </Button>
          <Button
            variant="ghost"
            className="round-btn"
            aria-label="下一页"
            disabled={page >= slides.length - 1}
            onClick={() => model.goToPage(page + 1)}
          >
            <ChevronRight size={15} />
          </Button>
        </div>
      </div>
      <div className="slide-frame">
        {pdfDocument ? (
          <PdfPreview doc={pdfDocument} page={page} model={model} />
        ) : (
          <SampleSlide slide={currentSlide(state)} page={page} deckTitle={workingCopy.title} />
        )}
      </div>
      <Thumbnails slides={slides} page={shown.page} goToPage={model.goToPage} />
      <div className="preview-foot">
        <span>
          <FileText size={13} />
          {workingCopy.pdfName || "示例演讲 · 可导入你的 PDF"}
        </span>
        <Button variant="ghost" className="text-btn" onClick={model.openAudienceWindow}>
          <ExternalLink size={13} />
          打开观众演示窗口
        </Button>
      </div>
    </Card>
  );
}

export function ScriptCard({
  state,
  model,
  shown,
  onCatchUp,
  live,
}: {
  state: Pick<WorkspaceState, "step" | "confirmed" | "workingCopy">;
  model: Pick<WorkspaceModel, "setPageScript" | "setDialog">;
  shown: ShownPage;
  onCatchUp: () => void;
  live?: ReactNode;
}) {
  const script = shown.slide.script;
  const { confirmed, step } = state;
  return (
    <Card className="card script-card">
      <div className="card-heading">
        <h3>
          <FileText size={17} />
          {step === 2 ? "主讲控制台" : "逐页讲稿"}
        </h3>
        <Badge variant="secondary" className="status-chip lavender">
          第 {shown.page + 1} 页
        </Badge>
      </div>
      {step === 2 ? (
        live
      ) : (
        <>
          <div className="script-meta">
            <span className="eyebrow">SPEAKER NOTES</span>
            <span>
              <Clock size={12} />约 {scriptMinutes(script)} 分钟
            </span>
          </div>
          <Textarea
            className="script-editor"
            aria-label="当前页讲稿"
            placeholder="在这里编写当前页讲稿…"
            value={script}
            // The editor shows the page a turn leaves until the preview holds the new one: taking
            // the focus brings the turn at once, and an edit goes to the page it was made on.
            onFocus={() => shown.page !== state.workingCopy.page && onCatchUp()}
            onChange={(event) => model.setPageScript(event.target.value, shown.page)}
          />
          <div className="script-info">
            {confirmed ? (
              <span className="mint-text">
                <CircleCheck size={13} />
                讲稿已确认
              </span>
            ) : (
              <span className="muted">
                <CircleCheck size={13} />
                编辑已保存 · 待确认
              </span>
            )}
            <span>{script.length} 字</span>
          </div>
          <div className="script-buttons">
            <Button variant="outline" className="secondary" onClick={() => model.setDialog("generate")}>
              <RefreshCw size={14} />
              生成本页
            </Button>
            <Button variant="outline" className="secondary" onClick={() => model.setDialog("generate-all")}>
              <Sparkles size={14} />
              生成全部
            </Button>
            <Button className="soft-primary" onClick={() => model.setDialog("listen")}>
              <Play size={14} />
              试听讲稿
            </Button>
          </div>
        </>
      )}
    </Card>
  );
}

function ReadinessItem({ dot, line, small, onClick }: { dot: string; line: string; small: ReactNode; onClick: () => void }) {
  return (
    <Button variant="ghost" onClick={onClick}>
      <i className={dot} />
      <span>
        <b>{line}</b>
        <small>{small}</small>
      </span>
    </Button>
  );
}

export function Readiness({
  state,
  model,
  onChooseFile,
  onModels,
}: {
  state: WorkspaceState;
  model: Pick<WorkspaceModel, "confirmScripts" | "setStep">;
  onChooseFile: () => void;
  onModels: () => void;
}) {
  const { workingCopy, checkDone, confirmed } = state;
  const ready = liveReady(state);
  return (
    <Card className="card readiness">
      <div className="readiness-title">
        <CircleCheck size={16} />
        演讲准备
      </div>
      <ReadinessItem
        dot="mint-dot"
        line={workingCopy.pdfAssetId ? "PDF 已导入" : "示例幻灯片"}
        small={workingCopy.pdfName || `示例演讲 · ${workingCopy.slides.length} 页`}
        onClick={onChooseFile}
      />
      <ReadinessItem
        dot={confirmed ? "mint-dot" : "amber-dot"}
        line={confirmed ? "讲稿已确认" : "讲稿待确认"}
        small="点击确认全部讲稿"
        onClick={model.confirmScripts}
      />
      <ReadinessItem dot="lavender-dot" line="全局模型配置" small="LLM / ASR / TTS" onClick={onModels} />
      <ReadinessItem
        dot={ready ? "mint-dot" : "amber-dot"}
        line={ready ? "彩排检查通过" : checkDone ? "彩排检查未通过" : "彩排待检查"}
        small={
          <>
            前往彩排检查
            <ChevronRight size={10} />
          </>
        }
        onClick={() => model.setStep(1)}
      />
    </Card>
  );
}
