import { describe, expect, it } from "vitest";
import { distinctPages } from "../../src/lib/document/schema";
import { endedTalk, liveEvent, newRecorder, sessionRecord, withEvent } from "../../src/workspace/live";

describe("live recorder", () => {
  const start = Date.parse("2026-12-16T08:00:00.000Z");
  const material = { id: "m", title: "资料", content: "c", updatedAt: "" };
  const copy = { slides: [{ title: "一", script: "s1" }, { title: "二", script: "s2" }], pdfAssetId: "pdf", notes: "备注" };

  it("keeps the start's slides and materials, the end's title, and wall-clock seconds of at least 1", () => {
    const recorder = newRecorder(start, copy, [material], "rec");
    copy.slides[0].script = "edited during the talk";
    material.content = "edited too";
    const events = [1, 3, 1, 3].map((page, i) => liveEvent(recorder, "page", `p${page}`, "", page, start + i * 1500, `e${i}`));
    const record = sessionRecord({ ...recorder, events }, "project", "改过的标题", start + 400);
    expect(record).toMatchObject({
      id: "rec",
      projectId: "project",
      title: "改过的标题",
      startedAt: "2026-12-16T08:00:00.000Z",
      duration: 1,
      slides: [{ title: "一", script: "s1" }, { title: "二", script: "s2" }],
      materials: [{ content: "c" }],
      pdfAssetId: "pdf",
      notes: "备注",
      demo: false,
      mode: "本机主讲",
    });
    expect(events.map((e) => e.at)).toEqual([0, 1, 3, 4]);
    expect(distinctPages(events)).toBe(2);
    expect(sessionRecord(recorder, "p", "t", start + 61_999).duration).toBe(61);
  });

  it.each([
    { name: "turns back and forth", noted: [["page", 1], ["page", 3], ["page", 1], ["page", 3]], endPage: 3, endMs: 5_200, at: 5, duration: 5, reached: 2 },
    { name: "one page in under a second", noted: [["page", 0]], endPage: 0, endMs: 300, at: 0, duration: 1, reached: 1 },
    { name: "controls on one page", noted: [["page", 2], ["pause", 2], ["takeover", 2], ["resume", 2]], endPage: 2, endMs: 61_999, at: 61, duration: 61, reached: 1 },
    { name: "one turn", noted: [["page", 0], ["page", 1]], endPage: 1, endMs: 2_000, at: 2, duration: 2, reached: 2 },
  ] as const)("ends a talk ($name) with the end event on its current page last", ({ noted, endPage, endMs, at, duration, reached }) => {
    let recorder = newRecorder(start, copy, [], "rec");
    const before = recorder;
    noted.forEach(([kind, page], i) => (recorder = withEvent(recorder, liveEvent(recorder, kind, "", "", page, start + i, `e${i}`))));
    expect(before.events).toEqual([]);
    const { record, pagesReached } = endedTalk(recorder, endPage, "project", "标题", start + endMs, "end");
    expect(record.events.slice(0, -1)).toEqual(recorder.events);
    expect(record.events.at(-1)).toEqual({ id: "end", at, kind: "end", title: "演讲结束", text: "", page: endPage });
    expect(record).toMatchObject({ id: "rec", projectId: "project", title: "标题", duration });
    expect(pagesReached).toBe(reached);
    expect(recorder.events).toHaveLength(noted.length);
  });
});
