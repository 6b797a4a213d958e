import { describe, expect, it } from "vitest";
import { distinctPages, liveEvent, newRecorder, sessionRecord } from "../../src/workspace/live";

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
});
