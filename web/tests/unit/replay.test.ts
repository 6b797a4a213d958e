import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { defaultProjectData, seedWorkspace } from "../../src/lib/sample";
import type { SessionEvent, SessionRecord } from "../../src/lib/document/schema";
import {
  advance,
  clockReducer,
  eventSummary,
  inFilter,
  momentAt,
  nextEventTime,
  previousEventTime,
  transcriptHeading,
  type TimelineFilter,
} from "../../src/replay/timeline";

const example = (): SessionRecord => seedWorkspace(defaultProjectData).sessions[0];

const bare = (events: SessionEvent[] = []): SessionRecord => ({
  id: "s",
  projectId: "p",
  title: "T",
  startedAt: "2026-11-06T02:00:00.000Z",
  duration: 60,
  events,
  slides: [{ title: "S1", script: "" }],
  demo: false,
  mode: "本机主讲",
});

describe("what the replay shows at a moment of the example session", () => {
  const record = example();
  const e3Text = record.events.find((event) => event.id === "e3")!.text;
  it.each([
    // time, current event, page index, transcript event, transcript heading
    [0, "e1", 0, "e1", "讲解文字"],
    [29.9, "e1", 0, "e1", "讲解文字"],
    [90, "e4", 4, "e3", "讲解文字"],
    [96, "e5", 4, "e5", "主播回答"],
    [126, "e6", 4, "e6", "讲解文字"],
    [180, "e8", 8, "e7", "讲解文字"],
  ])("at %ss", (time, current, page, transcript, heading) => {
    const moment = momentAt(record, time);
    expect(moment.event?.id).toBe(current);
    expect(moment.page).toBe(page);
    expect(moment.transcript?.id).toBe(transcript);
    expect(transcriptHeading(moment.transcript)).toBe(heading);
  });

  it("keeps the text of e3 in the transcript while the question is current", () => {
    expect(momentAt(record, 90).transcript?.text).toBe(e3Text);
    expect(record.slides.length).toBe(9);
  });

  it("summarises the closing event with its fixed line", () => {
    const last = momentAt(record, 180).event!;
    expect(eventSummary(last)).toBe("本场演讲已完成");
  });

  it.each([
    ["all", ["e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"]],
    ["qa", ["e4", "e5"]],
    ["page", ["e1", "e2", "e3", "e7"]],
  ] as [TimelineFilter, string[]][])("filter %s lists its events in record order", (filter, ids) => {
    expect(record.events.filter((event) => inFilter(event, filter)).map((event) => event.id)).toEqual(ids);
  });

  it("steps to neighbouring events, staying on the first and the last", () => {
    const at = (time: number) => momentAt(record, time).index;
    expect(previousEventTime(record, at(0))).toBe(0);
    expect(nextEventTime(record, at(0))).toBe(30);
    expect(previousEventTime(record, at(100))).toBe(90);
    expect(nextEventTime(record, at(100))).toBe(126);
    expect(nextEventTime(record, at(180))).toBe(180);
  });
});

describe("a record without events, and events that start late", () => {
  it("shows page 1 with no transcript and steps to 0 and the duration", () => {
    const record = bare();
    const moment = momentAt(record, 30);
    expect([moment.index, moment.event, moment.page, moment.transcript]).toEqual([-1, undefined, 0, undefined]);
    expect(previousEventTime(record, moment.index)).toBe(0);
    expect(nextEventTime(record, moment.index)).toBe(60);
  });

  it("takes the first event as current before it happens, with no transcript yet", () => {
    const record = bare([{ id: "a", at: 10, kind: "question", page: 2, text: "?", title: "q" }]);
    const moment = momentAt(record, 0);
    expect([moment.event?.id, moment.page, moment.transcript]).toEqual(["a", 2, undefined]);
    expect(nextEventTime(record, moment.index)).toBe(10);
    expect(previousEventTime(record, moment.index)).toBe(10);
  });

  it("cuts the summary at 72 UTF-16 code units", () => {
    const text = "😀".repeat(40);
    expect(eventSummary({ id: "x", at: 0, kind: "page", page: 0, text, title: "t" })).toBe(text.slice(0, 72));
  });
});

describe("the current and transcript event on any list of events", () => {
  // The rules read straight off their definition, by a scan from the end of the list.
  const byScan = (events: SessionEvent[], time: number) => {
    let index = -1;
    for (let i = events.length - 1; i >= 0 && index < 0; i--) if (events[i].at <= time) index = i;
    if (index < 0 && events.length > 0) index = 0;
    const transcript = [...events].reverse().find((e) => e.at <= time && ["page", "answer", "resume"].includes(e.kind));
    return { index, transcript };
  };
  const kinds = ["page", "question", "answer", "resume", "pause", "takeover", "end"] as const;
  const event = fc.record({ at: fc.integer({ min: 0, max: 20 }), kind: fc.constantFrom(...kinds) });

  it.each([
    ["rising times, with ties", true],
    ["times in any order", false],
  ])("agrees with the definition: %s", (_, rising) => {
    fc.assert(
      fc.property(fc.array(event, { maxLength: 30 }), fc.integer({ min: -2, max: 23 }), (drawn, time) => {
        const ats = drawn.map((e) => e.at);
        if (rising) ats.sort((a, b) => a - b);
        const events = drawn.map((e, i) => ({ id: `e${i % 3}`, at: ats[i], kind: e.kind, page: i, text: "t", title: "t" }));
        const moment = momentAt(bare(events), time);
        const expected = byScan(events, time);
        expect(moment.index).toBe(expected.index);
        expect(moment.transcript).toBe(expected.transcript);
        expect(moment.page).toBe(expected.index >= 0 ? events[expected.index].page : 0);
      }),
    );
  });
});

describe("the clock", () => {
  const reduce = clockReducer(3);

  it.each([
    [0.5, 0.125],
    [1, 0.25],
    [1.5, 0.375],
    [2, 0.5],
  ])("advances by a quarter second times speed %s per step", (speed, step) => {
    expect(advance(1, speed, 10)).toBe(1 + step);
  });

  it("stops exactly at the duration and restarts from 0 when played again", () => {
    let state = reduce({ time: 0, playing: false }, { type: "toggle" });
    for (let i = 0; i < 5; i++) state = reduce(state, { type: "steps", count: 1, speed: 2 });
    expect(state).toEqual({ time: 2.5, playing: true });
    state = reduce(state, { type: "steps", count: 1, speed: 2 });
    expect(state).toEqual({ time: 3, playing: false });
    expect(reduce(state, { type: "toggle" })).toEqual({ time: 0, playing: true });
  });

  it("applies late steps together without passing the end, and seeks within range keeping play", () => {
    expect(reduce({ time: 1, playing: true }, { type: "steps", count: 3, speed: 1 })).toEqual({ time: 1.75, playing: true });
    expect(reduce({ time: 1, playing: true }, { type: "steps", count: 40, speed: 2 })).toEqual({ time: 3, playing: false });
    expect(reduce({ time: 1, playing: true }, { type: "seek", seconds: 9 })).toEqual({ time: 3, playing: true });
    expect(reduce({ time: 1, playing: false }, { type: "seek", seconds: -2 })).toEqual({ time: 0, playing: false });
    expect(reduce({ time: 1, playing: false }, { type: "steps", count: 1, speed: 1 })).toEqual({ time: 1, playing: false });
  });

  it("does not drift over the whole example at the fastest speed", () => {
    let state = { time: 0, playing: true };
    let steps = 0;
    while (state.playing) {
      state = clockReducer(180)(state, { type: "steps", count: 1, speed: 2 });
      steps++;
    }
    expect([state.time, steps]).toEqual([180, 360]);
  });
});
