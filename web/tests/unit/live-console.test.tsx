// @vitest-environment jsdom
// The live talk in the real workspace, with the speech player replaced: what the recorder notes
// when the speaker acts in the moment after a page's audio has ended and before the turn that
// follows has been drawn, and when the window is closed during the talk.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionRecord } from "../../src/lib/document/schema";
import type { SpeechPlayerOptions } from "../../src/speech/player";

const players = vi.hoisted(() => ({ made: [] as { options: SpeechPlayerOptions; stopped: number }[] }));
// The pending saves the close waits for: settled by the test.
const saves = vi.hoisted(() => ({ waits: [] as (() => void)[] }));

vi.mock("../../src/speech/player", () => ({
  SpeechStreamPlayer: (options: SpeechPlayerOptions) => {
    const entry = { options, stopped: 0 };
    players.made.push(entry);
    return () => entry.stopped++;
  },
}));
vi.mock("../../src/speech/audio-context", () => ({ ensureAudioContext: () => Promise.resolve() }));
vi.mock("../../src/lib/bridge/bridge", async (original) => ({
  ...(await original<object>()),
  hasCredential: () => Promise.resolve(true),
  updatePresentation: () => Promise.resolve(),
  waitForSaves: () => new Promise<void>((resolve) => saves.waits.push(resolve)),
}));

const { ProjectWorkspace } = await import("../../src/workspace/ProjectWorkspace");
const { defaultProjectData } = await import("../../src/lib/sample");
const { shell } = await import("../../src/lib/bridge/native");

// What the window's close runs, as the shell would run it.
const closeHandlers = new Set<() => unknown>();
shell.onCloseRequested = (handler) => {
  closeHandlers.add(handler);
  return () => closeHandlers.delete(handler);
};
const closeWindow = () => Promise.allSettled([...closeHandlers].map((handler) => handler()));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const slides = [
  { title: "开场", script: "第一页讲稿" },
  { title: "架构", script: "第二页讲稿" },
  { title: "总结", script: "第三页讲稿" },
];

let root: Root;
let host: HTMLElement;
let records: SessionRecord[];
beforeEach(() => {
  players.made = [];
  saves.waits = [];
  records = [];
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  closeHandlers.clear();
});

const button = (label: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => b.getAttribute("aria-label") === label || b.textContent?.trim() === label,
  ) as HTMLButtonElement;
const click = (label: string) => button(label).click();
const flush = () => act(async () => {});

const workspaceProps = (page: number) => ({
  projectId: "p",
  initialData: structuredClone({
    ...defaultProjectData,
    slides,
    page,
    connections: [{ id: "tts", name: "主播声音", type: "TTS" as const, vendor: "OpenAI", url: "http://127.0.0.1:1/v1", model: "tts-1", voice: "alloy" }],
  }),
  library: [],
  onSave: () => {},
  onRecord: (record: SessionRecord) => void records.push(record),
  onBack: () => {},
  onHistory: () => {},
  onGlobal: () => {},
  onOpenLibrary: () => {},
});

// Opens the workspace on `page`, passes the rehearsal check and starts the talk there.
async function startTalk(page: number) {
  act(() => root.render(<ProjectWorkspace {...workspaceProps(page)} />));
  act(() => click("进入彩排"));
  await act(async () => click("运行彩排检查"));
  act(() => document.querySelector<HTMLInputElement>(".rehearsal-audio-confirm input")!.click());
  await act(async () => click("从当前页主讲"));
  expect(players.made.map((p) => p.options.text)).toEqual([slides[page].script]);
}

// The end of the audio of the page narrated now, as the player reports it.
const audioEnds = () => players.made.at(-1)!.options.onEnd();

describe("a click between a page's audio end and the turn's render", () => {
  it.each([
    {
      click: "下一页 (the turn already made)",
      page: 0,
      moment: () => click("下一页"),
      events: [["page", 0], ["page", 1], ["end", 1]],
    },
    {
      click: "上一页",
      page: 1,
      moment: () => click("上一页"),
      events: [["page", 1], ["page", 2], ["page", 0], ["end", 0]],
    },
    {
      click: "暂停讲解",
      page: 0,
      moment: () => click("暂停讲解"),
      events: [["page", 0], ["page", 1], ["pause", 1], ["end", 1]],
    },
    {
      click: "人工接管",
      page: 0,
      moment: () => click("人工接管"),
      events: [["page", 0], ["page", 1], ["takeover", 1], ["end", 1]],
    },
    {
      click: "结束并查看概览",
      page: 0,
      before: () => click("结束演讲"),
      moment: () => click("结束并查看概览"),
      events: [["page", 0], ["page", 1], ["end", 1]],
    },
    {
      click: "结束并查看概览 as the last page's end ends the talk",
      page: 2,
      before: () => click("结束演讲"),
      moment: () => click("结束并查看概览"),
      events: [["page", 2], ["end", 2]],
    },
  ])("$click records the timeline as it happened", async ({ page, before, moment, events }) => {
    await startTalk(page);
    if (before) act(before);
    // Inside one act nothing is drawn: the click is the one of the render before the turn.
    act(() => {
      audioEnds();
      moment();
    });
    await flush();
    if (records.length === 0) {
      act(() => click("结束演讲"));
      act(() => click("结束并查看概览"));
    }
    expect(records).toHaveLength(1);
    expect(records[0].events.map((e) => [e.kind, e.page])).toEqual(events);
  });
});

describe("closing the window", () => {
  it("ends a running talk as the end button does, right after a turn too, and waits for the saves", async () => {
    await startTalk(0);
    let closed: Promise<unknown> | undefined;
    act(() => {
      audioEnds();
      closed = closeWindow();
    });
    expect(records.map((r) => r.events.map((e) => [e.kind, e.page]))).toEqual([[["page", 0], ["page", 1], ["end", 1]]]);
    expect(players.made.every((p) => p.stopped > 0)).toBe(true);
    let settled = false;
    void closed!.then(() => (settled = true));
    await flush();
    expect(settled).toBe(false);
    expect(saves.waits).toHaveLength(1);
    await act(async () => saves.waits[0]());
    expect(settled).toBe(true);
  });

  it("stores nothing once the talk has ended, or before it began", async () => {
    await startTalk(2);
    act(() => audioEnds());
    expect(records).toHaveLength(1);
    await act(() => closeWindow());
    expect(records).toHaveLength(1);
    act(() => root.unmount());
    root = createRoot(host);
    closeHandlers.clear();
    act(() => root.render(<ProjectWorkspace {...workspaceProps(2)} />));
    await act(() => closeWindow());
    expect(records).toHaveLength(1);
  });
});
