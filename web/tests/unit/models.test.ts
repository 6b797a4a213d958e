import { describe, expect, it } from "vitest";
import type { Bindings, Connection } from "../../src/lib/document/schema";
import {
  afterDelete,
  bindingOptions,
  canSave,
  editorFields,
  newConnection,
  savedConnections,
  testRoute,
  withNumber,
  withProtocol,
  withType,
} from "../../src/models/connections";

const conn = (patch: Partial<Connection> = {}): Connection => ({
  id: "c",
  name: "n",
  type: "TTS",
  vendor: "v",
  url: "http://127.0.0.1/v1",
  model: "m",
  ...patch,
});

const shown = (c: Connection) => {
  const f = editorFields(c);
  return {
    protocol: f.protocol,
    path: f.path,
    voice: f.voice,
    format: f.audioFormat && [f.audioFormat.value, f.audioFormat.options.map((o) => o.value).join("/")],
    voiceEncoding: f.voiceEncoding?.value,
    stream: f.streamEncoding && [f.streamEncoding.value, f.streamEncoding.rawPcm],
    asrInput: f.asrInput && [f.asrInput.encoding, f.asrInput.stream],
    asrNote: f.asrNote,
  };
};

describe("editor fields per type and protocol", () => {
  it.each([
    ["LLM", conn({ type: "LLM" }), { protocol: "chat-completions", path: "/chat/completions", voice: false, asrNote: false }],
    ["ASR default", conn({ type: "ASR" }), { protocol: "audio-transcriptions", path: "/audio/transcriptions", voice: false, asrNote: true }],
    [
      "ASR chat input",
      conn({ type: "ASR", protocol: "chat-audio-input", asrStream: false, inputAudioEncoding: "data-url" }),
      { protocol: "chat-audio-input", path: "/chat/completions", voice: false, asrInput: ["data-url", false], asrNote: true },
    ],
    [
      "ASR chat input defaults",
      conn({ type: "ASR", protocol: "chat-audio-input" }),
      { protocol: "chat-audio-input", path: "/chat/completions", voice: false, asrInput: ["base64", true], asrNote: true },
    ],
    [
      "TTS speech",
      conn(),
      { protocol: "audio-speech", path: "/audio/speech", voice: true, format: ["mp3", "mp3/wav"], voiceEncoding: "string", asrNote: false },
    ],
    [
      "TTS chat output",
      conn({ protocol: "chat-audio-output" }),
      { protocol: "chat-audio-output", path: "/chat/completions", voice: true, format: ["wav", "wav/pcm16"], stream: ["wav", false], asrNote: false },
    ],
    [
      "TTS chat output requesting PCM16",
      conn({ protocol: "chat-audio-output", audioFormat: "pcm16" }),
      { protocol: "chat-audio-output", path: "/chat/completions", voice: true, format: ["pcm16", "wav/pcm16"], stream: ["pcm16", true], asrNote: false },
    ],
    [
      "TTS chat output with its own stream encoding",
      conn({ protocol: "chat-audio-output", audioFormat: "pcm16", streamEncoding: "wav" }),
      { protocol: "chat-audio-output", path: "/chat/completions", voice: true, format: ["pcm16", "wav/pcm16"], stream: ["wav", false], asrNote: false },
    ],
    ["unknown type", conn({ type: "llm" }), { protocol: undefined, path: "", voice: false, asrNote: false }],
  ])("%s", (_name, connection, expected) => {
    const actual = Object.fromEntries(Object.entries(shown(connection)).filter(([, v]) => v !== undefined));
    expect(actual).toEqual(expected);
  });

  it("resets protocol and format on a type change and keeps the voice", () => {
    const tts = conn({ protocol: "chat-audio-output", audioFormat: "pcm16", voice: "alloy" });
    const back = withType(withType(tts, "LLM"), "TTS");
    expect(back).toEqual(conn({ voice: "alloy" }));
    expect(shown(back).format).toEqual(["mp3", "mp3/wav"]);
  });

  it("clears the format and stream encoding on a protocol change and keeps hidden fields", () => {
    const c = conn({ audioFormat: "wav", streamEncoding: "pcm16", sampleRate: 24000, voiceEncoding: "object" });
    expect(withProtocol(c, "chat-audio-output")).toEqual(
      conn({ protocol: "chat-audio-output", sampleRate: 24000, voiceEncoding: "object" }),
    );
  });

  it.each([
    ["24000", 24000],
    ["", undefined],
    ["0", undefined],
    ["44100.5", 44100.5],
  ])("the sample-rate field %j stores %s", (text, value) => {
    const c = withNumber(conn({ sampleRate: 16000 }), "sampleRate", text);
    expect(c.sampleRate).toBe(value);
    expect("sampleRate" in c).toBe(value !== undefined);
  });

  it.each([
    [{}, false, true],
    [{}, true, false],
    [{ name: " \u3000" }, false, false],
    [{ model: "" }, false, false],
    [{ url: "\t" }, false, false],
  ])("can save %j while saving=%s: %s", (patch, saving, expected) => {
    expect(canSave(conn(patch), saving)).toBe(expected);
  });

  it("starts a new connection as an LLM named by the time", () => {
    expect(newConnection(1700000000123)).toEqual({
      id: "1700000000123",
      name: "",
      type: "LLM",
      vendor: "OpenAI 兼容接口",
      url: "",
      model: "",
    });
  });
});

describe("saving, deleting and binding", () => {
  const list = [conn({ id: "a", type: "LLM" }), conn({ id: "b" }), conn({ id: "c", type: "ASR" })];
  const none: Bindings = { script: "", qa: "", asr: "", tts: "" };

  it("moves a saved connection to the end with its protocol written out, untrimmed", () => {
    const edited = { ...list[0], name: " 改名 " };
    expect(savedConnections(list, edited).map((c) => [c.id, c.name, c.protocol])).toEqual([
      ["b", "n", undefined],
      ["c", "n", undefined],
      ["a", " 改名 ", "chat-completions"],
    ]);
    expect("protocol" in savedConnections([], conn({ type: "Other" }))[0]).toBe(false);
  });

  it.each([
    ["script", "a"],
    ["qa", "a"],
    ["asr", "c"],
    ["tts", "b"],
  ] as [keyof Bindings, string][])("refuses to delete a connection bound to %s", (use, id) => {
    expect(afterDelete(list, { ...none, [use]: id }, id)).toEqual({ refused: "请先解除下方全局默认用途" });
    expect(afterDelete(list, none, id)).toEqual({ connections: list.filter((c) => c.id !== id) });
  });

  it("offers connections of the accepted capability after 未选择, in list order", () => {
    const more = [...list, conn({ id: "d", type: "LLM", name: "第二", model: "gpt" })];
    expect(bindingOptions(more, "LLM")).toEqual([
      { value: "", label: "未选择" },
      { value: "a", label: "n · m" },
      { value: "d", label: "第二 · gpt" },
    ]);
  });

  it.each([
    ["LLM", "completion"],
    ["TTS", "dialog"],
    ["ASR", "dialog"],
    ["llm", "none"],
  ])("tests a %s connection by %s", (type, route) => {
    expect(testRoute(conn({ type }))).toBe(route);
  });
});
