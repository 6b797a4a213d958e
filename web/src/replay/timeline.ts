// What the replay shows at a given moment of a recorded session, and how its clock moves.
import type { SessionEvent, SessionRecord } from "../lib/document/schema";

export const replaySpeeds = [
  { value: 0.5, label: "0.5 ×" },
  { value: 1, label: "1.0 ×" },
  { value: 1.5, label: "1.5 ×" },
  { value: 2, label: "2.0 ×" },
] as const;

export const tickMs = 250;

export type TimelineFilter = "all" | "qa" | "page";

export const timelineFilters: { value: TimelineFilter; label: string }[] = [
  { value: "all", label: "全部" },
  { value: "qa", label: "问答" },
  { value: "page", label: "翻页" },
];

const transcriptKinds = new Set<SessionEvent["kind"]>(["page", "answer", "resume"]);

// Index of the last event at or before `time`; before the first one, the first; -1 without events.
// Events are in recording order and their times normally rise, so the lookup is a binary search
// over a per-list index; a list whose times go back falls back to scanning it.
export function currentEventIndex(events: readonly SessionEvent[], time: number): number {
  if (events.length === 0) return -1;
  const index = indexOf(events);
  if (!index) {
    for (let i = events.length - 1; i >= 0; i--) if (events[i].at <= time) return i;
    return 0;
  }
  return Math.max(lastAtOrBefore(index.ats, time), 0);
}

export function transcriptEvent(events: readonly SessionEvent[], time: number): SessionEvent | undefined {
  const index = indexOf(events);
  if (!index) {
    for (let i = events.length - 1; i >= 0; i--) {
      const event = events[i];
      if (event.at <= time && transcriptKinds.has(event.kind)) return event;
    }
    return undefined;
  }
  const at = lastAtOrBefore(index.ats, time);
  const found = at >= 0 ? index.transcriptUpTo[at] : -1;
  return found >= 0 ? events[found] : undefined;
}

interface EventIndex {
  ats: Float64Array;
  // For each position, the last position at or before it holding a transcript event (-1: none).
  transcriptUpTo: Int32Array;
}

// Built once per event list (a record is never changed in place while it is replayed); null
// when the times are not in rising order.
const indexes = new WeakMap<readonly SessionEvent[], EventIndex | null>();

function indexOf(events: readonly SessionEvent[]): EventIndex | null {
  let index = indexes.get(events);
  if (index !== undefined) return index;
  const ats = new Float64Array(events.length);
  const transcriptUpTo = new Int32Array(events.length);
  let sorted = true;
  let last = -1;
  for (let i = 0; i < events.length; i++) {
    ats[i] = events[i].at;
    if (!(ats[i] >= (i > 0 ? ats[i - 1] : -Infinity))) sorted = false;
    if (transcriptKinds.has(events[i].kind)) last = i;
    transcriptUpTo[i] = last;
  }
  index = sorted ? { ats, transcriptUpTo } : null;
  indexes.set(events, index);
  return index;
}

// Last position whose time is at or before `time` in rising times; -1 when there is none.
function lastAtOrBefore(ats: Float64Array, time: number): number {
  let low = 0;
  let high = ats.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (ats[middle] <= time) low = middle + 1;
    else high = middle;
  }
  return low - 1;
}

export interface ReplayMoment {
  index: number;
  event: SessionEvent | undefined;
  page: number;
  transcript: SessionEvent | undefined;
}

export function momentAt(record: SessionRecord, time: number): ReplayMoment {
  const index = currentEventIndex(record.events, time);
  const event = index >= 0 ? record.events[index] : undefined;
  return { index, event, page: event?.page ?? 0, transcript: transcriptEvent(record.events, time) };
}

export function transcriptHeading(event: SessionEvent | undefined): string {
  return event?.kind === "answer" ? "主播回答" : "讲解文字";
}

export function clampTime(record: SessionRecord, seconds: number): number {
  return Math.min(Math.max(seconds, 0), record.duration);
}

export function previousEventTime(record: SessionRecord, index: number): number {
  if (index < 0) return 0;
  return record.events[Math.max(index - 1, 0)].at;
}

export function nextEventTime(record: SessionRecord, index: number): number {
  if (index < 0) return record.duration;
  return record.events[Math.min(index + 1, record.events.length - 1)].at;
}

export function inFilter(event: SessionEvent, filter: TimelineFilter): boolean {
  if (filter === "qa") return event.kind === "question" || event.kind === "answer";
  if (filter === "page") return event.kind === "page";
  return true;
}

// One clock step: never beyond the duration.
export function advance(time: number, speed: number, duration: number): number {
  return Math.min(time + (tickMs / 1000) * speed, duration);
}

export function eventSummary(event: SessionEvent): string {
  return event.text ? event.text.slice(0, 72) : "本场演讲已完成";
}

export interface ClockState {
  time: number;
  playing: boolean;
}

export type ClockAction =
  | { type: "seek"; seconds: number }
  | { type: "toggle" }
  | { type: "steps"; count: number; speed: number };

// The clock as a reducer over one record's duration: seeking keeps whether it runs, play at the
// end starts again from 0, and reaching the end stops it.
export function clockReducer(duration: number) {
  return (state: ClockState, action: ClockAction): ClockState => {
    switch (action.type) {
      case "seek":
        return { ...state, time: Math.min(Math.max(action.seconds, 0), duration) };
      case "toggle":
        if (state.playing) return { ...state, playing: false };
        return { time: state.time >= duration ? 0 : state.time, playing: true };
      case "steps": {
        if (!state.playing) return state;
        let time = state.time;
        for (let i = 0; i < action.count && time < duration; i++) time = advance(time, action.speed, duration);
        return { time, playing: time < duration };
      }
    }
  };
}
