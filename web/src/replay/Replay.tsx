// Plays back one recorded session over its slides: read only, silent, at four speeds.
import {
  ChevronLeft,
  CircleCheck,
  Clock,
  FileText,
  Pause,
  Play,
  Presentation,
  SkipBack,
  SkipForward,
  Volume2,
} from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import type { ReplayProps } from "../app/hosting";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { NativeSelect, NativeSelectOption } from "../components/ui/native-select";
import { Slider } from "../components/ui/slider";
import { openPdfAsset } from "../lib/pdf/asset";
import { renderPage, type PdfDocument } from "../lib/pdf/render";
import { formatClock, formatDateTime } from "../lib/clock";
import type { SessionEvent, Slide } from "../lib/document/schema";
import { SampleSlide } from "../slides/SampleSlide";
import {
  clockReducer,
  eventSummary,
  inFilter,
  momentAt,
  nextEventTime,
  previousEventTime,
  replaySpeeds,
  tickMs,
  timelineFilters,
  transcriptHeading,
  type TimelineFilter,
} from "./timeline";

const endSlide: Slide = { title: "演讲结束" } as Slide;

// Runs the clock while playing. Steps are counted against the moment play began, so a late
// timer catches up instead of letting the replay fall behind the wall clock.
function useTicks(playing: boolean, speed: number, step: (count: number, speed: number) => void) {
  const speedRef = useRef(speed);
  speedRef.current = speed;
  const stepRef = useRef(step);
  stepRef.current = step;
  useEffect(() => {
    if (!playing) return;
    const origin = performance.now();
    let done = 0;
    let timer = 0;
    const schedule = () => {
      timer = window.setTimeout(fire, Math.max(0, origin + (done + 1) * tickMs - performance.now()));
    };
    const fire = () => {
      const due = Math.floor((performance.now() - origin) / tickMs);
      if (due > done) {
        stepRef.current(due - done, speedRef.current);
        done = due;
      }
      schedule();
    };
    schedule();
    return () => window.clearTimeout(timer);
  }, [playing]);
}

function usePdf(assetId: string | undefined) {
  const [pdf, setPdf] = useState<PdfDocument | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  useEffect(() => {
    if (!assetId) return;
    let closed = false;
    let opened: PdfDocument | null = null;
    (async () => {
      try {
        const document = await openPdfAsset(assetId);
        if (closed) {
          document.destroy();
          return;
        }
        opened = document;
        setPdf(document);
      } catch {
        if (!closed) setUnavailable(true);
      }
    })();
    return () => {
      closed = true;
      opened?.destroy();
    };
  }, [assetId]);
  return { pdf, unavailable };
}

// Failed renders leave the canvas as it was; a render of a page no longer shown is cancelled.
function PdfPage({ pdf, page }: { pdf: PdfDocument; page: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!canvas.current) return;
    const render = renderPage(pdf, page + 1, 1.4, canvas.current);
    render.promise.catch(() => {});
    return render.cancel;
  }, [pdf, page]);
  return <canvas ref={canvas} />;
}

const TimelineEntry = memo(function TimelineEntry({
  event,
  selected,
  onSeek,
}: {
  event: SessionEvent;
  selected: boolean;
  onSeek: (seconds: number) => void;
}) {
  let className = "timeline-event";
  if (selected) className += " selected";
  if (event.kind === "question") className += " question-event";
  return (
    <button type="button" className={className} onClick={() => onSeek(event.at)}>
      <span className="event-time">{formatClock(event.at)}</span>
      <i className="event-line" />
      <span className="event-body">
        <b>{event.title}</b>
        <small>{eventSummary(event)}</small>
      </span>
    </button>
  );
});

// The list in fixed groups, so that a seek re-renders only the groups holding the old and the
// new current event, and only the groups near the visible part of the list are in the page: a
// long record's thousands of entries would otherwise take seconds to insert and to remove.
const groupSize = 25;
// Height of a group not yet measured, until one has been; and how far beyond the visible part
// groups are kept rendered, so that scrolling does not show blank space.
const assumedGroupHeight = 1500;
const overscan = 600;

const TimelineGroup = memo(function TimelineGroup({
  events,
  indices,
  selected,
  onSeek,
  onHeight,
}: {
  events: readonly SessionEvent[];
  indices: number[];
  selected: number;
  onSeek: (seconds: number) => void;
  onHeight: (group: number[], height: number) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const observer = new ResizeObserver(() => onHeight(indices, element.offsetHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, [indices, onHeight]);
  return (
    <div className="timeline-group" ref={ref}>
      {indices.map((index) => (
        <TimelineEntry key={index} event={events[index]} selected={index === selected} onSeek={onSeek} />
      ))}
    </div>
  );
});

// The groups of the list, with spacers standing in for those scrolled far out of view.
function TimelineList({
  events,
  groups,
  selected,
  onSeek,
}: {
  events: readonly SessionEvent[];
  groups: number[][];
  selected: number;
  onSeek: (seconds: number) => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  // Measured heights of the groups of the current filter, by group.
  const heights = useMemo(() => new Map<number[], number>(), [groups]);
  const [measured, remeasure] = useReducer((count: number) => count + 1, 0);
  const onHeight = useCallback(
    (group: number[], height: number) => {
      if (height > 0 && heights.get(group) !== height) {
        heights.set(group, height);
        remeasure();
      }
    },
    [heights],
  );
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const read = () => setView({ top: element.scrollTop, height: element.clientHeight });
    read();
    const observer = new ResizeObserver(read);
    observer.observe(element);
    element.addEventListener("scroll", read, { passive: true });
    return () => {
      observer.disconnect();
      element.removeEventListener("scroll", read);
    };
  }, []);
  const { first, last, before, after } = useMemo(() => {
    let known = 0;
    for (const height of heights.values()) known += height;
    const guess = heights.size > 0 ? known / heights.size : assumedGroupHeight;
    const from = view.top - overscan;
    const to = view.top + Math.max(view.height, 1) + overscan;
    let offset = 0;
    let first = -1;
    let last = -1;
    let before = 0;
    for (let i = 0; i < groups.length; i++) {
      const height = heights.get(groups[i]) ?? guess;
      if (offset + height > from && offset < to) {
        if (first < 0) {
          first = i;
          before = offset;
        }
        last = i;
      }
      offset += height;
    }
    if (first < 0) return { first: 0, last: -1, before: 0, after: offset };
    let rest = 0;
    for (let i = last + 1; i < groups.length; i++) rest += heights.get(groups[i]) ?? guess;
    return { first, last, before, after: rest };
    // `measured` counts the changes to `heights`, which is changed in place.
  }, [groups, heights, view, measured]);
  return (
    <div className="timeline-list" ref={list}>
      {before > 0 && <div className="timeline-spacer" style={{ height: before, flex: "none" }} />}
      {groups.slice(first, last + 1).map((indices) => (
        <TimelineGroup
          key={indices[0]}
          events={events}
          indices={indices}
          selected={selected >= indices[0] && selected <= indices[indices.length - 1] ? selected : -1}
          onSeek={onSeek}
          onHeight={onHeight}
        />
      ))}
      {after > 0 && <div className="timeline-spacer" style={{ height: after, flex: "none" }} />}
    </div>
  );
}

const Markers = memo(function Markers({
  events,
  duration,
  onSeek,
}: {
  events: readonly SessionEvent[];
  duration: number;
  onSeek: (seconds: number) => void;
}) {
  return (
    <div className="event-markers">
      {events.map((event) =>
        event.kind === "question" ? (
          <button
            type="button"
            key={event.id}
            title={`${formatClock(event.at)} 观众提问`}
            aria-label={`${formatClock(event.at)} 观众提问`}
            style={{ left: `${duration > 0 ? (event.at / duration) * 100 : 0}%` }}
            onClick={() => onSeek(event.at)}
          />
        ) : null,
      )}
    </div>
  );
});

export function Replay({ record, onBack }: ReplayProps) {
  const reduce = useMemo(() => clockReducer(record.duration), [record.duration]);
  const [clock, dispatch] = useReducer(reduce, { time: 0, playing: false });
  const [speed, setSpeed] = useState(1);
  const [filter, setFilter] = useState<TimelineFilter>("all");
  const { pdf, unavailable } = usePdf(record.pdfAssetId);
  useTicks(clock.playing, speed, (count, stepSpeed) => dispatch({ type: "steps", count, speed: stepSpeed }));

  const seek = useMemo(() => (seconds: number) => dispatch({ type: "seek", seconds }), []);
  const { time, playing } = clock;
  const moment = momentAt(record, time);
  const slide = record.slides[moment.page];
  // Original positions, so the selection follows the event itself even when ids repeat.
  const groups = useMemo(() => {
    const listed = record.events.flatMap((event, index) => (inFilter(event, filter) ? [index] : []));
    const result: number[][] = [];
    for (let i = 0; i < listed.length; i += groupSize) result.push(listed.slice(i, i + groupSize));
    return result;
  }, [record.events, filter]);

  let stage;
  if (pdf) stage = <PdfPage pdf={pdf} page={moment.page} />;
  else if (unavailable) stage = <p className="pdf-unavailable">历史 PDF 暂不可用，仍可查看文字和事件记录。</p>;
  else stage = <SampleSlide slide={slide ?? endSlide} page={moment.page} deckTitle={record.title} />;

  return (
    <div className="replay-shell">
      <header className="replay-header">
        <Button variant="ghost" className="text-btn" onClick={onBack}>
          <ChevronLeft size={15} />
          返回演讲记录
        </Button>
        <h1>{record.title}</h1>
        <p className="subtitle">
          {formatDateTime(record.startedAt)}
          <span className="separator">·</span>
          历史内容快照
          <span className="separator">·</span>
          {record.mode}
        </p>
        <Badge variant="secondary" className="status-chip lavender">
          事件回放 · 无音轨
        </Badge>
      </header>
      <div className="replay-layout">
        <section className="replay-main">
          <Card className="card replay-stage">
            <div className="card-heading">
              <h3>
                <Presentation size={18} />
                当时的演示画面
              </h3>
              <Badge variant="secondary" className="status-chip page-chip">
                第 {moment.page + 1} / {record.slides.length} 页
              </Badge>
            </div>
            <div className="replay-slide">{stage}</div>
          </Card>
          <div className="playback-controls">
            <div className="seek-track">
              <Slider
                aria-label="回放进度"
                min={0}
                max={record.duration}
                step={0.1}
                value={[time]}
                onValueChange={(value) => seek(value[0])}
              />
              <Markers events={record.events} duration={record.duration} onSeek={seek} />
            </div>
            <div className="playback-toolbar">
              <Button
                variant="ghost"
                className="round-btn"
                aria-label="上一个事件"
                onClick={() => seek(previousEventTime(record, moment.index))}
              >
                <SkipBack size={16} />
              </Button>
              <Button
                className="primary play-circle"
                aria-label={playing ? "暂停回放" : "播放回放"}
                onClick={() => dispatch({ type: "toggle" })}
              >
                {playing ? <Pause size={18} /> : <Play size={18} />}
              </Button>
              <Button
                variant="ghost"
                className="round-btn"
                aria-label="下一个事件"
                onClick={() => seek(nextEventTime(record, moment.index))}
              >
                <SkipForward size={16} />
              </Button>
              <span className="replay-clock">
                {formatClock(time)} <em>/ {formatClock(record.duration)}</em>
              </span>
              <span className="playback-end">
                <span className="audio-unavailable">
                  <Volume2 size={14} />
                  本场无主播音轨
                </span>
                <NativeSelect
                  aria-label="回放速度"
                  value={String(speed)}
                  onChange={(event) => setSpeed(Number(event.target.value))}
                >
                  {replaySpeeds.map((option) => (
                    <NativeSelectOption key={option.value} value={String(option.value)}>
                      {option.label}
                    </NativeSelectOption>
                  ))}
                </NativeSelect>
              </span>
            </div>
          </div>
          <Card className="card transcript-card">
            <div className="card-heading">
              <h3>
                <FileText size={17} />
                {transcriptHeading(moment.transcript)}
              </h3>
              <span className="transcript-time">{formatClock(moment.transcript?.at ?? 0)}</span>
            </div>
            <p className="transcript-text">{moment.transcript?.text || "本场暂无讲解文字"}</p>
          </Card>
        </section>
        <Card className="card timeline-panel">
          <div className="card-heading">
            <h3>
              <Clock size={17} />
              演讲时间轴
            </h3>
            <Badge variant="secondary" className="status-chip">
              {record.events.length} 个事件
            </Badge>
          </div>
          <div className="filter-pills">
            {timelineFilters.map((option) => (
              <Button
                key={option.value}
                variant="ghost"
                className={filter === option.value ? "selected" : ""}
                onClick={() => setFilter(option.value)}
              >
                {option.label}
              </Button>
            ))}
          </div>
          <TimelineList events={record.events} groups={groups} selected={moment.index} onSeek={seek} />
          <p className="timeline-privacy">
            <CircleCheck size={14} />
            <span>
              无观众原声 · 无会议录像
              <br />
              仅保存主讲内容与文字事件
            </span>
          </p>
        </Card>
      </div>
    </div>
  );
}
