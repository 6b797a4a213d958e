import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultProjectData, legacyStorageKey, sampleDeck, seedWorkspace } from "../../src/lib/sample";
import { countScriptChars } from "../../src/lib/text";
import { normalizeWorkspace } from "../../src/lib/document/validate";

function withLegacy(value: string | null) {
  const store = new Map<string, string>();
  if (value !== null) store.set(legacyStorageKey, value);
  vi.stubGlobal("localStorage", {
    getItem: (key: string) => store.get(key) ?? null,
    setItem: (key: string, v: string) => store.set(key, v),
  });
  return store;
}

afterEach(() => vi.unstubAllGlobals());

describe("seedWorkspace", () => {
  it("builds the sample document, which normalises with protocols and without model keys in projects", () => {
    withLegacy(null);
    const seed = seedWorkspace(defaultProjectData);
    expect(seed.projects.map((p) => [p.id, p.data.title, p.data.slides.length, p.data.page, p.data.confirmed])).toEqual([
      ["agent", "从零理解 AI Agent 架构", 9, 4, true],
      ["release", "研发平台 · 新版本发布", 3, 0, true],
    ]);
    expect(seed.materials.map((m) => m.id)).toEqual(["terms", "boundary"]);
    expect(seed.feishu).toBeUndefined();
    const [session] = seed.sessions;
    expect(session.events.map((e) => [e.id, e.at, e.kind, e.page])).toEqual([
      ["e1", 0, "page", 0],
      ["e2", 30, "page", 3],
      ["e3", 65, "page", 4],
      ["e4", 90, "question", 4],
      ["e5", 96, "answer", 4],
      ["e6", 126, "resume", 4],
      ["e7", 155, "page", 8],
      ["e8", 180, "end", 8],
    ]);
    expect(session.events.at(-1)!.at).toBe(session.duration);
    expect(session.events[2].text).toBe(sampleDeck[4].script);
    expect("pdfAssetId" in session || "materials" in session || "notes" in session).toBe(false);

    const saved = normalizeWorkspace(seed)!;
    expect(saved.connections.map((c) => [c.id, c.protocol])).toEqual([
      ["llm", "chat-completions"],
      ["asr", "audio-transcriptions"],
      ["tts", "audio-speech"],
    ]);
    expect(saved.bindings).toEqual({ script: "llm", qa: "llm", asr: "asr", tts: "tts" });
    expect("connections" in saved.projects[0].data).toBe(false);
    expect(new Set(seed.projects.map((p) => p.updatedAt)).size).toBeLessThanOrEqual(1);
    expect(seed.projects[0].updatedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("keeps the sample constants untouched", () => {
    withLegacy(null);
    const seed = seedWorkspace(defaultProjectData);
    seed.projects[0].data.slides[0].title = "changed";
    seed.sessions[0].slides[0].title = "changed";
    expect(defaultProjectData.slides[0].title).toBe("从零理解 AI Agent 架构");
    expect(sampleDeck[0].title).toBe("从零理解 AI Agent 架构");
    expect(Object.isFrozen(defaultProjectData.connections[0])).toBe(true);
    expect(sampleDeck[4].script.split("\n\n")).toHaveLength(3);
    expect(countScriptChars(defaultProjectData.notes)).toBeGreaterThan(0);
  });

  it.each([
    ["not JSON", "{oops"],
    ["a JSON list", "[1,2]"],
    ["a JSON text", '"title"'],
    ["JSON null", "null"],
  ])("ignores a legacy value that is %s", (_name, text) => {
    withLegacy(text);
    expect(seedWorkspace(defaultProjectData).projects[0].data.title).toBe("从零理解 AI Agent 架构");
  });

  it("lays a legacy object over the first project only", () => {
    withLegacy(JSON.stringify({ title: "旧项目", confirmed: false, connections: [], bindings: { script: "", qa: "", asr: "", tts: "" } }));
    const seed = seedWorkspace(defaultProjectData);
    expect(seed.projects[0].data.title).toBe("旧项目");
    expect(seed.projects[0].data.confirmed).toBe(true);
    expect(seed.projects[1].data.title).toBe("研发平台 · 新版本发布");
    expect(seed.sessions[0].title).toBe("Agent 架构 · 完整彩排示例");
    expect(seed.sessions[0].events[0].title).toBe("开场 · 从零理解 AI Agent 架构");
    expect(seed.connections).toEqual([]);
    expect(seed.bindings.tts).toBe("");
  });

  it("takes event texts from short legacy slides", () => {
    const slides = [
      { title: "a", script: "一" },
      { title: "b", script: "二" },
      { title: "c", script: "三" },
    ];
    withLegacy(JSON.stringify({ slides, page: 0 }));
    const seed = seedWorkspace(defaultProjectData);
    expect(seed.sessions[0].events.map((e) => e.text).slice(0, 3)).toEqual(["一", "", ""]);
    expect(seed.sessions[0].events[6].text).toBe("感谢参与，欢迎提问。");
    expect(seed.sessions[0].slides).toEqual(slides);
    expect(() => normalizeWorkspace(seed)).not.toThrow();

    withLegacy(JSON.stringify({ slides }));
    expect(() => normalizeWorkspace(seedWorkspace(defaultProjectData))).toThrow("当前页超出项目页数");
  });
});
