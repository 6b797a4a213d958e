import { describe, expect, it, vi } from "vitest";
import { countScriptChars, trimText } from "../../src/lib/text";
import { effectiveAudioFormat, effectiveProtocol, protocolsFor } from "../../src/lib/protocols";
import { formatClock, formatDateTime } from "../../src/lib/clock";
import { newId } from "../../src/lib/document/schema";
import { createSaveSerializer } from "../../src/lib/document/save-text";
import { normalizeWorkspace } from "../../src/lib/document/validate";
import { defaultProjectData, seedWorkspace } from "../../src/lib/sample";
import { WorkspaceDocumentSchema } from "../../src/lib/document/schema";
import { validDocument } from "./fixtures";

const withoutLegacy = () => vi.stubGlobal("localStorage", { getItem: () => null });

type Doc = ReturnType<typeof validDocument>;

describe("normalizeWorkspace", () => {
  it("gives null for null and accepts the fixture", () => {
    expect(normalizeWorkspace(null)).toBeNull();
    expect(normalizeWorkspace(validDocument())).not.toBeNull();
  });

  it("drops unknown keys at every level", () => {
    const doc = validDocument();
    doc.extra = 1;
    doc.projects[0].extra = 1;
    doc.projects[0].data.connections = [];
    doc.projects[0].data.slides[0].extra = 1;
    doc.sessions[0].events[0].extra = 1;
    doc.connections[0].extra = 1;
    doc.bindings.extra = 1;
    const out = normalizeWorkspace(doc) as any;
    expect(out.extra).toBeUndefined();
    expect(out.projects[0].extra).toBeUndefined();
    expect(out.projects[0].data.connections).toBeUndefined();
    expect(out.projects[0].data.slides[0].extra).toBeUndefined();
    expect(out.sessions[0].events[0].extra).toBeUndefined();
    expect(out.connections[0].extra).toBeUndefined();
    expect(out.bindings.extra).toBeUndefined();
  });

  it("fills the project and Feishu defaults", () => {
    const doc = validDocument();
    doc.feishu = { appId: "cli", transport: "long-connection" };
    const out = normalizeWorkspace(doc)!;
    expect(out.projects[0].data).toMatchObject({
      pdfAssetId: "",
      pdfName: "",
      meetingUrl: "",
      groupId: "",
      materialIds: [],
      projectMaterials: [],
    });
    expect("confirmed" in out.projects[0].data).toBe(false);
    expect(out.feishu).toEqual({ appId: "cli", transport: "long-connection", demoCredential: false });
  });

  const cases: [string, (doc: Doc) => void, boolean][] = [
    ["page equal to the slide count", (d) => (d.projects[0].data.page = 1), false],
    ["page 0 with one slide", (d) => (d.projects[0].data.page = 0), true],
    ["negative page", (d) => (d.projects[0].data.page = -1), false],
    ["fractional page", (d) => (d.projects[0].data.page = 0.5), false],
    ["empty project slides", (d) => (d.projects[0].data.slides = []), false],
    ["empty session slides", (d) => (d.sessions[0].slides = []), false],
    ["empty events", (d) => (d.sessions[0].events = []), true],
    ["minutes 0", (d) => (d.projects[0].data.minutes = 0), false],
    ["minutes 2.5", (d) => (d.projects[0].data.minutes = 2.5), true],
    ["sampleRate 44100.5", (d) => (d.connections[0].sampleRate = 44100.5), false],
    ["sampleRate 44100", (d) => (d.connections[0].sampleRate = 44100), true],
    ["null optional key", (d) => (d.connections[0].voice = null), false],
    ["null defaulted key", (d) => (d.projects[0].data.pdfName = null), false],
    ["infinite minutes", (d) => (d.projects[0].data.minutes = Infinity), false],
    ["NaN event time", (d) => (d.sessions[0].events[0].at = NaN), false],
    ["unknown event kind", (d) => (d.sessions[0].events[0].kind = "clap"), false],
    ["negative duration", (d) => (d.sessions[0].duration = -1), false],
    ["integer beyond 2^53-1", (d) => (d.connections[0].channels = 2 ** 53), false],
    ["bad stream encoding", (d) => (d.connections[0].streamEncoding = "mp3"), false],
    ["missing bindings", (d) => delete d.bindings, false],
    ["missing required title", (d) => delete d.projects[0].data.title, false],
    ["archived as text", (d) => (d.projects[0].archived = "no"), false],
    ["root not an object", (d) => (d.projects = {}), false],
  ];
  it.each(cases)("%s", (_name, change, accepted) => {
    const doc = validDocument();
    change(doc);
    if (accepted) expect(() => normalizeWorkspace(doc)).not.toThrow();
    else expect(() => normalizeWorkspace(doc)).toThrow();
  });

  it("gives exactly zod's result for a full document", () => {
    withoutLegacy();
    const seed = seedWorkspace(defaultProjectData);
    (seed as any).sessions[0].events[0].extra = true;
    seed.feishu = { appId: "a", transport: "long-connection" } as never;
    const expected = WorkspaceDocumentSchema.parse(seed);
    const out = normalizeWorkspace(seed)!;
    expect(out.connections.map((c) => c.protocol)).toEqual(["chat-completions", "audio-transcriptions", "audio-speech"]);
    expect({ ...out, connections: [] }).toStrictEqual({ ...expected, connections: [] });
  });

  it("reports the page refinement with its message", () => {
    const doc = validDocument();
    doc.projects[0].data.page = 1;
    expect(() => normalizeWorkspace(doc)).toThrow("当前页超出项目页数");
  });

  it.each([
    ["TTS", undefined, "audio-speech"],
    ["ASR", undefined, "audio-transcriptions"],
    ["LLM", undefined, "chat-completions"],
    ["llm", undefined, undefined],
    ["TTS", "chat-audio-output", "chat-audio-output"],
    ["TTS", "chat-completions", "chat-completions"],
    ["TTS", "", ""],
  ])("a %s connection with protocol %s is saved with %s", (type, protocol, expected) => {
    const doc = validDocument();
    doc.connections[0].type = type;
    if (protocol !== undefined) doc.connections[0].protocol = protocol;
    const out = normalizeWorkspace(doc)!;
    expect(out.connections[0].protocol).toBe(expected);
    expect("protocol" in out.connections[0]).toBe(expected !== undefined);
    expect("audioFormat" in out.connections[0]).toBe(false);
  });

  it("leaves the input and its result open to changes in place", () => {
    const doc = validDocument();
    const out = normalizeWorkspace(doc)!;
    doc.projects[0].data.slides[0].script = "changed";
    doc.sessions[0].events.push({});
    (out as any).bindings.tts = "changed";
    expect(Object.isFrozen(doc.projects[0])).toBe(false);
    expect(() => normalizeWorkspace(doc)).toThrow();
  });

  it("serialises saves as the normalised document, reusing only records equal to what they were", () => {
    const serialize = createSaveSerializer();
    const doc = validDocument();
    doc.unknown = 1;
    doc.projects[0].data.extra = "dropped";
    const expectSame = () =>
      expect(JSON.parse(serialize(doc).join(""))).toEqual(JSON.parse(JSON.stringify({ workspace: normalizeWorkspace(doc) })));
    expectSame();
    // Changes made in place, at any depth, after the record was serialised once.
    doc.projects[0].data.slides[0].script = "deep change";
    expectSame();
    doc.sessions[0].events.push({ id: "e2", at: 1, kind: "pause", page: 0, text: "", title: "" });
    expectSame();
    doc.materials[0].title = "renamed";
    doc.projects[0].data.minutes = 12;
    expectSame();
    delete doc.projects[0].data.extra;
    expectSame();
    doc.sessions[0].events[1].kind = "nonsense";
    expect(() => serialize(doc)).toThrow();
    doc.sessions[0].events[1].kind = "resume";
    expectSame();
    // The same values under other keys: a trace of values alone would miss it.
    const slide = doc.projects[0].data.slides[0];
    slide.kind = "k";
    expectSame();
    delete slide.kind;
    slide.sourceText = "k";
    expectSame();
    // A loop through a key the schema ignores is dropped, and saving it neither overflows nor
    // stops later changes from being seen.
    doc.projects[0].data.self = doc.projects[0].data;
    expectSame();
    doc.projects[0].data.title = "looped";
    expectSame();
  });

  it("validates a replaced record again, and refuses it when it broke", () => {
    const first = normalizeWorkspace(validDocument())!;
    const broken = structuredClone(first) as any;
    broken.projects[0].data.page = 3;
    expect(() => normalizeWorkspace({ ...first, projects: [broken.projects[0]] })).toThrow("当前页超出项目页数");
    const renamed = { ...first.projects[0], data: { ...first.projects[0].data, title: "new", extra: 1 } };
    const out = normalizeWorkspace({ ...first, projects: [renamed, first.projects[0]] })!;
    expect(out.projects.map((p) => p.data.title)).toEqual(["new", "T"]);
    expect("extra" in out.projects[0].data).toBe(false);
  });
});

describe("protocol table", () => {
  it("lists the rows of each capability, defaults first", () => {
    expect(protocolsFor("LLM").map((p) => p.id)).toEqual(["chat-completions"]);
    expect(protocolsFor("ASR").map((p) => [p.id, p.path])).toEqual([
      ["audio-transcriptions", "/audio/transcriptions"],
      ["chat-audio-input", "/chat/completions"],
    ]);
    expect(protocolsFor("TTS").map((p) => p.label)).toEqual(["OpenAI Audio Speech", "Chat Completions 音频输出（SSE）"]);
    expect(protocolsFor("tts")).toEqual([]);
    expect(protocolsFor("toString")).toEqual([]);
  });

  it.each([
    [{ type: "TTS", protocol: "chat-audio-output" }, "wav"],
    [{ type: "TTS", protocol: "audio-speech" }, "mp3"],
    [{ type: "TTS" }, "mp3"],
    [{ type: "LLM" }, "mp3"],
    [{ type: "TTS", protocol: "chat-audio-output", audioFormat: "pcm16" }, "pcm16"],
  ])("effectiveAudioFormat of %o is %s", (connection, format) => {
    expect(effectiveAudioFormat(connection)).toBe(format);
  });

  it("takes a present protocol over the type's default", () => {
    expect(effectiveProtocol({ type: "ASR", protocol: "chat-audio-input" })).toBe("chat-audio-input");
    expect(effectiveProtocol({ type: "other" })).toBeUndefined();
  });
});

describe("identifiers and time formats", () => {
  it("makes lower-case version-4 UUIDs", () => {
    const id = newId();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newId()).not.toBe(id);
  });

  it.each([
    [0, "0:00"],
    [65, "1:05"],
    [180, "3:00"],
    [3725, "62:05"],
    [12.75, "0:12"],
    [59.999, "0:59"],
  ])("formatClock(%d) is %s", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });

  it("formats date and time in the local zone", () => {
    // vitest runs with TZ=Asia/Shanghai (see vite.config.ts).
    expect(formatDateTime("2026-11-06T10:00:00+08:00")).toBe("11/06 10:00");
    expect(formatDateTime("2026-01-31T16:05:00.000Z")).toBe("02/01 00:05");
  });
});

describe("countScriptChars", () => {
  const spaces = [
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
    0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
  ];
  it("removes every character of the white-space set", () => {
    expect(countScriptChars(String.fromCodePoint(...spaces))).toBe(0);
    expect(trimText(String.fromCodePoint(...spaces) + "a b" + String.fromCodePoint(...spaces))).toBe("a b");
  });

  it.each([
    ["大家 好", 3],
    ["a\u200bb", 3], // zero-width space is not white space here
    ["\u0085x\u180e", 3], // nor NEL or the Mongolian vowel separator
    ["😀 😀", 2], // astral characters count once
    ["\ud800x\udfff", 3], // unpaired surrogates count once each
    ["", 0],
  ])("%j counts %d", (text, count) => {
    expect(countScriptChars(text)).toBe(count);
  });
});
