// The live step's console (inside the script card) and the bodies of its dialogs.
import { CircleCheck, Monitor, Pause, Play } from "lucide-react";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Progress } from "../components/ui/progress";
import { formatClock } from "../lib/clock";
import type { Narration } from "./live-narration";
import type { WorkspaceModel } from "./model";
import type { DialogName } from "./project";
import { currentSlide, type WorkspaceState } from "./state";

export function LiveStep({
  state,
  model,
  narration,
}: {
  state: WorkspaceState;
  model: Pick<WorkspaceModel, "togglePause" | "takeOver">;
  narration: Narration;
}) {
  const { narrating, narrationError, pageProgress, elapsedSeconds } = state;
  const { metrics } = narration;
  const status = !narrating ? "主讲已暂停" : narration.loading ? "正在合成语音" : "正在讲解";
  return (
    <>
      <div className="live-status">
        {/* Pulsing only while sound plays: even composited, every frame of the pulse takes the
            page's main thread a little, and a page turn's speech request should not wait. */}
        <span className={!narrating ? "amber-dot" : narration.loading ? "mint-dot" : "pulse mint-dot"} />
        <span>{status}</span>
        <Badge variant="secondary" className="status-chip">
          本机音频
        </Badge>
      </div>
      {narrationError ? (
        <p role="alert" className="action-error">
          {narrationError}
        </p>
      ) : null}
      <div className="live-script">{currentSlide(state).script}</div>
      <Progress className="progress-track" aria-label="当前页播放进度" value={pageProgress} />
      <div className="live-time">
        <span>{pageProgress === 0 ? "本页播报" : `本页进度 ${pageProgress}%`}</span>
        {metrics.firstPlaybackMs !== undefined ? (
          <span>{`首包 ${metrics.providerFirstChunkMs ?? metrics.firstChunkMs} ms · 首播 ${metrics.firstPlaybackMs} ms`}</span>
        ) : null}
        <span>{formatClock(elapsedSeconds)}</span>
      </div>
      <div className="script-buttons">
        <Button className="primary" onClick={model.togglePause}>
          {narrating ? <Pause size={15} /> : <Play size={15} />}
          {narrating ? "暂停讲解" : "继续讲解"}
        </Button>
        <Button variant="outline" className="secondary" onClick={model.takeOver}>
          <Monitor size={15} />
          人工接管
        </Button>
      </div>
    </>
  );
}

/** Body of the dialogs "end", "summary" and "leave". */
export function LiveDialog({
  name,
  state,
  model,
  onBack,
  onHistory,
}: {
  name: Exclude<DialogName, "" | "project" | "generate" | "generate-all" | "listen">;
  state: Pick<WorkspaceState, "pagesReached" | "workingCopy">;
  model: Pick<WorkspaceModel, "endLive" | "setDialog" | "setStep" | "setNarrating">;
  onBack: () => void;
  onHistory: () => void;
}) {
  if (name === "end") {
    return (
      <>
        <h2>结束这次演讲？</h2>
        <p>将停止播放并显示本场概览。</p>
        <Button className="primary full" onClick={model.endLive}>
          结束并查看概览
        </Button>
      </>
    );
  }
  if (name === "leave") {
    return (
      <>
        <h2>当前演讲仍在进行</h2>
        <p>结束后会保存本场记录，再返回项目列表。</p>
        <Button
          className="primary full"
          onClick={() => {
            model.endLive();
            model.setDialog("");
            onBack();
          }}
        >
          结束并返回项目列表
        </Button>
        <Button variant="outline" className="secondary full" onClick={() => model.setDialog("")}>
          留在当前演讲
        </Button>
      </>
    );
  }
  return (
    <>
      <CircleCheck className="hero-icon" size={30} />
      <span className="eyebrow">WELL PRESENTED</span>
      <h2>每一次分享，都有回响。</h2>
      <p className="muted">本次演讲已结束</p>
      <div className="summary-grid">
        <div>
          <strong>
            {state.pagesReached} / {state.workingCopy.slides.length}
          </strong>
          <span>本场到达页</span>
        </div>
        <div>
          <strong>0</strong>
          <span>已回答问题</span>
        </div>
        <div>
          <strong>0</strong>
          <span>待跟进问题</span>
        </div>
      </div>
      <Button
        className="primary full"
        onClick={() => {
          model.setDialog("");
          model.setStep(0);
          model.setNarrating(false);
        }}
      >
        返回准备工作台
      </Button>
      <Button
        variant="outline"
        className="secondary full"
        onClick={() => {
          model.setDialog("");
          onHistory();
        }}
      >
        查看演讲记录与回放
      </Button>
    </>
  );
}
