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
import { isRenderCancel, renderPage, type PdfDocument } from "../lib/pdf/render";
import type { Slide } from "../lib/document/schema";
import { pad2 } from "../lib/text";
import { SampleSlide } from "../slides/SampleSlide";
import { scriptMinutes } from "./project";
import type { WorkspaceApi } from "./step-props";

export const previewScale = 1.6;

// The page the cards show around the preview: it follows a turn once the preview holds the new
// page, so the window first paints the slide alone and then the counter, thumbnails and script;
// a slow or failed draw holds the cards back only briefly (see ProjectWorkspace).
export interface ShownPage {
  page: number;
  slide: Slide;
}

// Draws the current page; a newer page or document, or leaving, cancels the draw in progress.
function PdfPreview({
  doc,
  page,
  onRendered,
  onFailed,
}: {
  doc: PdfDocument;
  page: number;
  onRendered: (page: number) => void;
  onFailed: (page: number) => void;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const callbacks = useRef({ onRendered, onFailed });
  callbacks.current = { onRendered, onFailed };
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
        callbacks.current.onRendered(page);
        // The neighbours' page records are fetched (not drawn), so a turn to them starts drawing
        // at once.
        for (const neighbour of [page, page + 2]) {
          if (neighbour >= 1 && neighbour <= doc.numPages) doc.getPage(neighbour).catch(() => {});
        }
      },
      (failure) => live && !isRenderCancel(failure) && callbacks.current.onFailed(page),
    );
    return () => {
      live = false;
      render.cancel();
    };
  }, [doc, page]);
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

function Thumbnails({ slides, page, goToPage }: { slides: WorkspaceApi["slides"]; page: number; goToPage: (index: number) => void }) {
  // The latest goToPage behind a stable callback, so a page turn redraws two tiles, not all.
  const latest = useRef(goToPage);
  latest.current = goToPage;
  const pick = useRef((index: number) => latest.current(index)).current;
  return (
    <div className="thumbnails">
      {slides.map((slide, index) => (
        <Thumbnail key={index} slide={slide} index={index} current={index === page} onPick={pick} />
      ))}
    </div>
  );
}

export function PreviewCard({
  api,
  shown,
  onRendered,
  onFailed,
}: {
  api: WorkspaceApi;
  shown: ShownPage;
  onRendered: (page: number) => void;
  onFailed: (page: number) => void;
}) {
  const { page, slides, pdfDocument, workingCopy, step } = api;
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
          <Button variant="ghost" className="round-btn" aria-label="上一页" disabled={page <= 0} onClick={() => api.goToPage(page - 1)}>
            <ChevronLeft size={15} />
          </Button>
          <Button
            variant="ghost"
            className="round-btn"
            aria-label="下一页"
            disabled={page >= slides.length - 1}
            onClick={() => api.goToPage(page + 1)}
          >
            <ChevronRight size={15} />
          </Button>
        </div>
      </div>
      <div className="slide-frame">
        {pdfDocument ? (
          <PdfPreview
            doc={pdfDocument}
            page={page}
            onRendered={onRendered}
            onFailed={(failed) => {
              onFailed(failed);
              api.showNotice("页面预览失败，请重新导入 PDF");
            }}
          />
        ) : (
          <SampleSlide slide={api.currentSlide} page={page} deckTitle={workingCopy.title} />
        )}
      </div>
      <Thumbnails slides={slides} page={shown.page} goToPage={api.goToPage} />
      <div className="preview-foot">
        <span>
          <FileText size={13} />
          {workingCopy.pdfName || "示例演讲 · 可导入你的 PDF"}
        </span>
        <Button variant="ghost" className="text-btn" onClick={api.openAudienceWindow}>
          <ExternalLink size={13} />
          打开观众演示窗口
        </Button>
      </div>
    </Card>
  );
}

export function ScriptCard({
  api,
  shown,
  onScript,
  onCatchUp,
  live,
}: {
  api: WorkspaceApi;
  shown: ShownPage;
  onScript: (text: string, page: number) => void;
  onCatchUp: () => void;
  live?: ReactNode;
}) {
  const script = shown.slide.script;
  const confirmed = api.confirmed;
  return (
    <Card className="card script-card">
      <div className="card-heading">
        <h3>
          <FileText size={17} />
          {api.step === 2 ? "主讲控制台" : "逐页讲稿"}
        </h3>
        <Badge variant="secondary" className="status-chip lavender">
          第 {shown.page + 1} 页
        </Badge>
      </div>
      {api.step === 2 ? (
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
            onFocus={() => shown.page !== api.page && onCatchUp()}
            onChange={(event) => onScript(event.target.value, shown.page)}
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
            <Button variant="outline" className="secondary" onClick={() => api.setDialog("generate")}>
              <RefreshCw size={14} />
              生成本页
            </Button>
            <Button variant="outline" className="secondary" onClick={() => api.setDialog("generate-all")}>
              <Sparkles size={14} />
              生成全部
            </Button>
            <Button className="soft-primary" onClick={() => api.setDialog("listen")}>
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
  api,
  onChooseFile,
  onConfirm,
  onModels,
}: {
  api: WorkspaceApi;
  onChooseFile: () => void;
  onConfirm: () => void;
  onModels: () => void;
}) {
  const { workingCopy, liveReady, checkDone } = api;
  const confirmed = api.confirmed;
  return (
    <Card className="card readiness">
      <div className="readiness-title">
        <CircleCheck size={16} />
        演讲准备
      </div>
      <ReadinessItem
        dot="mint-dot"
        line={workingCopy.pdfAssetId ? "PDF 已导入" : "示例幻灯片"}
        small={workingCopy.pdfName || `示例演讲 · ${api.slides.length} 页`}
        onClick={onChooseFile}
      />
      <ReadinessItem
        dot={confirmed ? "mint-dot" : "amber-dot"}
        line={confirmed ? "讲稿已确认" : "讲稿待确认"}
        small="点击确认全部讲稿"
        onClick={onConfirm}
      />
      <ReadinessItem dot="lavender-dot" line="全局模型配置" small="LLM / ASR / TTS" onClick={onModels} />
      <ReadinessItem
        dot={liveReady ? "mint-dot" : "amber-dot"}
        line={liveReady ? "彩排检查通过" : checkDone ? "彩排检查未通过" : "彩排待检查"}
        small={
          <>
            前往彩排检查
            <ChevronRight size={10} />
          </>
        }
        onClick={() => api.setStep(1)}
      />
    </Card>
  );
}
