// A built-in slide drawn from a page's own record, for projects without an imported PDF.
import { ArrowRight, FileText, FolderOpen, Layers, RefreshCw, SlidersHorizontal } from "lucide-react";
import { Fragment } from "react";
import type { Slide } from "../lib/document/schema";
import { pad2 } from "../lib/text";

const flowNodes = [
  { Icon: FileText, label: "理解任务", caption: "明确目标与约束" },
  { Icon: Layers, label: "规划执行", caption: "选择工具并行动" },
  { Icon: RefreshCw, label: "反馈迭代", caption: "评估结果并调整" },
];

const supportItems = [
  { Icon: Layers, label: "模型" },
  { Icon: SlidersHorizontal, label: "工具" },
  { Icon: FolderOpen, label: "记忆" },
];

const contentLines = [
  ["01", "从目标出发，理解问题的本质"],
  ["02", "连接模型、工具与上下文"],
  ["03", "以反馈驱动持续迭代"],
];

function SlideBody({ slide, page }: { slide: Slide; page: number }) {
  if (slide.kind === "flow" || page === 3) {
    return (
      <>
        <div className="flow-diagram">
          {flowNodes.map(({ Icon, label, caption }, index) => (
            <Fragment key={label}>
              {index > 0 && <ArrowRight className="flow-arrow" size={20} />}
              <div className={`flow-node node-${index}`}>
                <Icon size={29} strokeWidth={1.5} />
                <b>{label}</b>
                <small>{caption}</small>
              </div>
            </Fragment>
          ))}
        </div>
        <div className="support-row">
          {supportItems.map(({ Icon, label }, index) => (
            <Fragment key={label}>
              {index > 0 && <i />}
              <span>
                <Icon size={19} />
                {label}
              </span>
            </Fragment>
          ))}
        </div>
      </>
    );
  }
  if (slide.kind === "cover") {
    return (
      <>
        <p className="slide-body">从理解目标，到自主完成任务</p>
        <span className="slide-tag">技术分享 / 2026</span>
      </>
    );
  }
  if (slide.kind === "end") {
    return (
      <>
        <p className="slide-body">理解 · 行动 · 迭代</p>
        <span className="slide-tag">感谢参与，欢迎提问</span>
      </>
    );
  }
  return (
    <div className="slide-body">
      {contentLines.map(([number, line]) => (
        <div className="content-line" key={number}>
          <b>{number}</b>
          <span>{line}</span>
        </div>
      ))}
    </div>
  );
}

export function SampleSlide({ slide, page, deckTitle }: { slide: Slide; page: number; deckTitle: string }) {
  return (
    <div className={slide.kind === "cover" ? "sample-slide cover" : "sample-slide"}>
      <div className="slide-content">
      <div className="slide-accent" />
      <div className="slide-overline">ZEMTA / TECH TALK</div>
      <h2>{slide.title}</h2>
      <SlideBody slide={slide} page={page} />
      <div className="slide-footer">
        <span>{deckTitle || "技术分享"}</span>
        <span>{pad2(page + 1)}</span>
      </div>
      </div>
    </div>
  );
}
