// The generation dialog's body: one run over the current page or the whole deck.
import { Sparkles } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/ui/button";
import { completeText } from "../lib/bridge/bridge";
import type { Connection, Slide } from "../lib/document/schema";
import { runGeneration, type GenerationInput } from "./generation";
import { failureText } from "./project";

export interface GenerateScriptPanelProps extends GenerationInput {
  connection: Connection | undefined;
  /** `ranOn`: the slides the run was given, so that the hand-off can tell whether they still stand. */
  onGenerated: (scripts: string[], ranOn: readonly Slide[]) => void;
}

export function GenerateScriptPanel(props: GenerateScriptPanelProps) {
  const { connection, slides, all, minutes, onGenerated } = props;
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(0);
  const [error, setError] = useState("");
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const heading = all ? "生成全部讲稿" : "生成当前页讲稿";

  const run = async () => {
    if (!connection) return setError("请先在全局模型服务中选择讲稿模型");
    setBusy(true);
    setDone(0);
    setError("");
    try {
      const scripts = await runGeneration(props, {
        complete: (messages) => completeText(connection, messages),
        open: () => mounted.current,
        onDone: (count) => mounted.current && setDone(count),
      });
      if (scripts && mounted.current) onGenerated(scripts, props.slides);
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <>
      <Sparkles size={28} className="hero-icon" />
      <h2>{heading}</h2>
      <p className="muted">
        {all ? "按整场提纲和项目时长逐页生成。全部完成后替换现有讲稿。" : "参考全场提纲及前页讲稿生成，完成后替换当前页讲稿。"}
      </p>
      <div className="notice">{all ? `共 ${slides.length} 页 · 目标 ${minutes} 分钟` : slides[props.page]?.title}</div>
      {error ? (
        <p role="alert" className="action-error">
          {error}
        </p>
      ) : null}
      <Button className="primary full" disabled={busy} onClick={run}>
        {busy ? `生成中… ${done} / ${all ? slides.length : 1}` : heading}
      </Button>
    </>
  );
}
