// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Connection } from "../../src/lib/document/schema";
import type { SpeechPlayerOptions } from "../../src/speech/player";

// Every player the views start, with its options and whether it was stopped.
const players = vi.hoisted(() => ({
  made: [] as { options: SpeechPlayerOptions; stopped: number }[],
  refusal: null as Error | null,
  resume: null as null | (() => Promise<void>),
}));

vi.mock("../../src/speech/player", () => ({
  SpeechStreamPlayer: (options: SpeechPlayerOptions) => {
    if (players.refusal) throw players.refusal;
    const entry = { options, stopped: 0 };
    players.made.push(entry);
    return () => entry.stopped++;
  },
}));

vi.mock("../../src/speech/audio-context", () => ({
  ensureAudioContext: () => (players.resume ? players.resume() : Promise.resolve()),
}));

const { useNarration } = await import("../../src/speech/useNarration");
const { VoicePreview } = await import("../../src/speech/VoicePreview");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tts: Connection = { id: "tts", name: "n", type: "TTS", vendor: "OpenAI", url: "", model: "tts-1", voice: "alloy" };

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  players.made = [];
  players.refusal = null;
  players.resume = null;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("useNarration", () => {
  type Props = Parameters<typeof useNarration>[0];
  let hook: ReturnType<typeof useNarration>;
  function Probe(props: Props) {
    hook = useNarration(props);
    return null;
  }
  const calls: string[] = [];
  const props = (over: Partial<Props> = {}): Props => ({
    active: true,
    playing: true,
    page: 0,
    connection: tts,
    text: "第一页",
    voice: "",
    onProgress: (p) => calls.push(`progress ${p}`),
    onEnd: () => calls.push("end"),
    onError: (t) => calls.push(`error ${t}`),
    ...over,
  });
  const render = (p: Props) => act(() => root.render(<Probe {...p} />));

  beforeEach(() => {
    calls.length = 0;
  });

  it("starts the page over whenever page, text, voice or connection changes", () => {
    render(props());
    expect(players.made).toHaveLength(1);
    expect(players.made[0].options).toMatchObject({ connection: tts, text: "第一页", voice: "", rate: 1 });
    const changes: Partial<Props>[] = [{ page: 1 }, { page: 1, text: "改过" }, { page: 1, text: "改过", voice: "nova" }, { page: 1, text: "改过", voice: "nova", connection: { ...tts } }];
    for (const change of changes) render(props(change));
    expect(players.made.map((p) => p.stopped)).toEqual([1, 1, 1, 1, 0]);
    expect(calls).toEqual(Array(5).fill("progress 0"));
    render(props({ ...changes[3], onProgress: () => {} }));
    expect(players.made).toHaveLength(5);
  });

  it("is idle while inactive, paused or without connection, and stops on pause and unmount", () => {
    render(props({ playing: false }));
    render(props({ active: false }));
    render(props({ connection: undefined }));
    expect(players.made).toHaveLength(0);
    render(props());
    render(props({ playing: false }));
    expect(players.made[0].stopped).toBe(1);
    render(props());
    act(() => root.unmount());
    expect(players.made.map((p) => p.stopped)).toEqual([1, 1]);
    root = createRoot(host);
  });

  it("reaches the newest callbacks and reports loading until the first sound", () => {
    render(props());
    expect(hook.loading).toBe(true);
    const later: string[] = [];
    render(props({ onEnd: () => later.push("end"), onError: (t) => later.push(t), onProgress: (p) => later.push(`${p}`) }));
    const { options } = players.made[0];
    act(() => {
      options.onMetrics!({ firstChunkMs: 10, firstPlaybackMs: 40 });
      options.onProgress!(30);
      options.onEnd();
      options.onError("x");
    });
    expect(later).toEqual(["30", "end", "x"]);
    expect(hook).toMatchObject({ loading: false, metrics: { firstChunkMs: 10, firstPlaybackMs: 40 } });
    render(props({ page: 2 }));
    expect(hook.metrics).toEqual({});
  });

  it("stop ends the sound until an input changes, and a refused start reaches onError", () => {
    render(props());
    act(() => hook.stop());
    render(props());
    expect(players.made.map((p) => p.stopped)).toEqual([1]);
    players.refusal = new Error("音频尚未初始化");
    render(props({ page: 3 }));
    expect(calls.at(-1)).toBe("error Error: 音频尚未初始化");
  });

  it("keeps a player started ahead of a page turn, and replaces or stops one that no longer fits", () => {
    render(props());
    act(() => hook.startAhead(1, "第二页"));
    expect(players.made.map((p) => p.options.text)).toEqual(["第一页", "第二页"]);
    render(props({ page: 1, text: "第二页" }));
    expect(players.made.map((p) => [p.options.text, p.stopped])).toEqual([
      ["第一页", 1],
      ["第二页", 0],
    ]);

    act(() => hook.startAhead(2, "第三页"));
    render(props({ page: 2, text: "第三页改过" }));
    expect(players.made.slice(1).map((p) => [p.options.text, p.stopped])).toEqual([
      ["第二页", 1],
      ["第三页", 1],
      ["第三页改过", 0],
    ]);

    act(() => hook.startAhead(3, "第四页"));
    render(props({ page: 3, text: "第四页", playing: false }));
    expect(players.made.every((p) => p.stopped === 1)).toBe(true);
  });
});

describe("VoicePreview", () => {
  const buttons = () => Array.from(host.querySelectorAll("button"));
  const button = (text: string) => buttons().find((b) => b.textContent?.includes(text))!;
  const alert = () => host.querySelector('[role="alert"]')?.textContent;
  const click = async (text: string) => {
    await act(async () => button(text).click());
  };

  it("shows the missing-configuration check and starts nothing", async () => {
    for (const [connection, text, initialVoice] of [
      [undefined, "稿", "v"],
      [tts, " \n", "v"],
      [{ ...tts, voice: " " }, "稿", ""],
    ] as const) {
      act(() => root.render(<VoicePreview key={String(Math.random())} connection={connection} text={text} initialVoice={initialVoice} />));
      await click("播放试听");
      expect(alert()).toBe("请配置 TTS 连接、音色和试听文本");
    }
    expect(players.made).toHaveLength(0);
  });

  it("plays with the typed voice and speed, shows the timings, and stops", async () => {
    act(() => root.render(<VoicePreview connection={tts} text="试听文本" />));
    const input = host.querySelector("input")!;
    expect(input.value).toBe("alloy");
    expect(document.getElementById(input.getAttribute("list")!)?.children).toHaveLength(9);
    const select = host.querySelector("select")!;
    act(() => {
      select.value = "0.8";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(button("停止试听").disabled).toBe(true);
    await click("播放试听");
    expect(players.made[0].options).toMatchObject({ text: "试听文本", voice: "alloy", rate: 0.8 });
    expect(button("重新试听")).toBeDefined();
    expect(host.querySelector('[aria-live="polite"]')?.textContent).toBe("");
    act(() => players.made[0].options.onMetrics!({ firstChunkMs: 120 }));
    expect(host.querySelector('[aria-live="polite"]')?.textContent).toBe("音频到达 120 ms");
    act(() => players.made[0].options.onMetrics!({ firstChunkMs: 120, providerFirstChunkMs: 80, firstPlaybackMs: 150 }));
    expect(host.querySelector('[aria-live="polite"]')?.textContent).toBe("音频到达 120 ms · 服务首包 80 ms · 首次播放 150 ms");
    await click("停止试听");
    expect(players.made[0].stopped).toBe(1);
    expect(button("播放试听")).toBeDefined();
  });

  it("plays only the second of two quick presses and shows only current failures", async () => {
    const resumes: (() => void)[] = [];
    players.resume = () => new Promise((resolve) => resumes.push(resolve));
    act(() => root.render(<VoicePreview connection={tts} text="稿" initialVoice="" />));
    expect(host.querySelector("input")!.value).toBe("");
    await click("播放试听");
    await click("重新试听");
    await act(async () => resumes.forEach((resume) => resume()));
    expect(players.made).toHaveLength(1);
    act(() => players.made[0].options.onError("语音合成失败"));
    expect(alert()).toBe("语音合成失败");

    players.resume = () => Promise.reject(new DOMException("not allowed", "NotAllowedError"));
    await click("播放试听");
    expect(alert()).toBe("NotAllowedError: not allowed");
  });
});
