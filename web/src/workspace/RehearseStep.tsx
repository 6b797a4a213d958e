// The rehearse step: the readiness check, the meeting link, the speaker voice, the share plan for
// the audience window, and the start of the live talk.
import {
  Circle,
  CircleCheck,
  ExternalLink,
  FileText,
  Layers,
  Link2,
  Play,
  Presentation,
  RefreshCw,
  Volume2,
  X,
  type LucideIcon,
} from "lucide-react";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Modal } from "../components/ui/dialog";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { trimText } from "../lib/text";
import { VoiceIdInput } from "../speech/VoiceIdInput";
import type { WorkspaceModel } from "./model";
import { meetingLinkValid, scriptsComplete as allScriptsWritten } from "./project";
import { currentSlide, liveReady, ttsConnection as ttsConnectionOf, type WorkspaceState } from "./state";

interface CheckItem {
  Icon: LucideIcon;
  title: string;
  description: string;
  status: string;
  holds: boolean;
}

export function checkItems(state: WorkspaceState): CheckItem[] {
  const { ttsStatus, speakerVoice, audioConfirmed } = state;
  const { slides } = state.workingCopy;
  const scriptsComplete = allScriptsWritten(slides);
  const ttsConnection = ttsConnectionOf(state);
  const link = trimText(state.workingCopy.meetingUrl);
  const linkValid = meetingLinkValid(link);
  const voiceSet = trimText(speakerVoice) !== "" || trimText(ttsConnection?.voice ?? "") !== "";
  const scripted = slides.filter((slide) => trimText(slide.script) !== "").length;
  return [
    {
      Icon: FileText,
      title: "演讲内容",
      description: `${slides.length} 页幻灯片 · ${scripted} 页已有讲稿`,
      status: scriptsComplete ? "讲稿齐全" : "讲稿待补齐",
      holds: scriptsComplete,
    },
    {
      Icon: Layers,
      title: "全局模型服务",
      description: "检查主讲语音连接、API Key 和音色",
      status: ttsStatus,
      holds: ttsStatus === "已配置" && ttsConnection !== undefined && voiceSet,
    },
    {
      Icon: Volume2,
      title: "音频设备",
      description: "请试听讲稿并确认会场或线上会议能听到声音",
      status: audioConfirmed ? "已确认音频" : "需手动确认",
      holds: audioConfirmed,
    },
    {
      Icon: Link2,
      title: "会议链接",
      description: "选填，支持线上会议和线下演讲",
      status: link === "" ? "未填写（可选）" : linkValid ? "链接格式有效" : "链接格式无效",
      holds: linkValid,
    },
  ];
}

type RehearseModel = Pick<
  WorkspaceModel,
  "runRehearsalCheck" | "changeVoice" | "setAudioConfirmed" | "setShareHelpOpen" | "openAudienceWindow" | "updateProject" | "startLive"
>;

export function RehearseStep({ state, model }: { state: WorkspaceState; model: RehearseModel }) {
  const { checking, checkDone, workingCopy } = state;

  return (
    <section className="rehearsal">
      <div className="rehearsal-hero">
        <CircleCheck className="hero-icon" size={30} />
        <span className="eyebrow">READY WHEN YOU ARE</span>
        <h1>让每一次开场，都从容有序。</h1>
        <p>检查内容、语音配置和会议链接，再试听并确认会议音频。</p>
        <Button variant="outline" className="secondary" disabled={checking} onClick={model.runRehearsalCheck}>
          <RefreshCw size={15} />
          {checking ? "检查中…" : "运行彩排检查"}
        </Button>
      </div>

      <Card className="card share-plan">
        <div>
          <span className="eyebrow">AUDIENCE VIEW</span>
          <h3>共享「Zemta · 演示窗口」</h3>
          <p>观众看幻灯片，你在控制台掌握节奏。</p>
          <ol>
            <li>点击下方按钮，打开独立演示窗口</li>
            <li>在会议应用中点击「共享屏幕」，选择该窗口</li>
            <li>按音频配置指南选择主播声音输入</li>
          </ol>
          <Button className="primary" onClick={model.openAudienceWindow}>
            <ExternalLink size={15} />
            打开演示窗口
          </Button>
          <Button variant="ghost" className="text-btn" onClick={() => model.setShareHelpOpen(true)}>
            查看共享说明
          </Button>
        </div>
        <div className="share-mini" aria-hidden="true">
          <div className="window-bar">
            <span />
            <span />
            <span />
            <i>Zemta · 演示窗口</i>
          </div>
          <div>
            <Presentation size={22} />
            <strong>{currentSlide(state).title}</strong>
            <small>仅幻灯片 · 无讲稿和后台信息</small>
          </div>
        </div>
      </Card>

      <Card className="card meeting-inline">
        <h3>
          <Link2 size={16} />
          本项目的会议连接
        </h3>
        <p>线上会议可填写链接，线下演讲可留空。</p>
        <div className="form-grid">
          <Label>
            会议链接
            <Input
              placeholder="粘贴本项目会议链接"
              value={workingCopy.meetingUrl}
              onChange={(event) => model.updateProject({ meetingUrl: event.target.value })}
            />
          </Label>
          <Label>
            关联提问群
            <Input
              placeholder="填写关联提问群标识（可选）"
              value={workingCopy.groupId}
              onChange={(event) => model.updateProject({ groupId: event.target.value })}
            />
          </Label>
        </div>
        <p>会议链接与提问群随项目保存。</p>
      </Card>

      <div className="check-grid">
        {checkItems(state).map(({ Icon, title, description, status, holds }) => {
          const failed = checkDone && !holds;
          return (
            <Card key={title} className={failed ? "card check-card check-failed" : "card check-card"} data-check={title}>
              <span className="tinted-icon">
                <Icon size={19} />
              </span>
              <div>
                <strong>{title}</strong>
                <p>{description}</p>
                {title === "音频设备" ? (
                  <label className="rehearsal-audio-confirm">
                    <input
                      type="checkbox"
                      checked={state.audioConfirmed}
                      onChange={(event) => model.setAudioConfirmed(event.target.checked)}
                    />
                    我已确认会议中能听到主播声音
                  </label>
                ) : null}
              </div>
              {checking ? (
                <span className="spinner" role="status" aria-label="检查中" />
              ) : (
                <Badge variant="secondary" className={failed ? "status-chip check-failed" : "status-chip"}>
                  {checkDone ? status : "待检查"}
                </Badge>
              )}
            </Card>
          );
        })}
      </div>

      <VoiceIdInput connection={ttsConnectionOf(state)} label="主讲音色 ID" value={state.speakerVoice} onChange={model.changeVoice} />

      <div className="rehearsal-footer">
        <p>
          <Circle size={8} />
          主播声音通过系统音频输出。线上会议请在会议应用中选择对应音频来源。
        </p>
        <Button className="primary" disabled={!liveReady(state)} onClick={model.startLive}>
          <Play size={15} />
          从当前页主讲
        </Button>
      </div>

      <Modal open={state.shareHelpOpen} onOpenChange={(open) => !open && model.setShareHelpOpen(false)} title="操作面板">
        <Button variant="ghost" className="modal-close icon-btn" aria-label="关闭共享说明" onClick={() => model.setShareHelpOpen(false)}>
          <X size={19} />
        </Button>
        <h2>让观众看到正确的画面</h2>
        <p>
          在会议应用的共享列表中选择标题为「Zemta · 演示窗口」的独立窗口。不要选择后台控制台。打开窗口不等于开始共享，请在会议应用中确认共享状态。
        </p>
        <div className="notice">主播声音通过会议音频输入设备发送；共享窗口与声音路由需要分别检查。</div>
        <Button className="primary full" onClick={model.openAudienceWindow}>
          打开演示窗口
        </Button>
      </Modal>
    </section>
  );
}
