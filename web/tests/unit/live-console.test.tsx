// @vitest-environment jsdom
// The live talk in the real workspace, with the speech player replaced: what the recorder notes
// when the speaker acts in the moment after a page's audio has ended and before the turn that
// follows has been drawn.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectDefaults } from "../../src/lib/sample";
import type { SessionRecord } from "../../src/lib/workspace";
import type { SpeechPlayerOptions } from "../../src/speech/player";

const players = vi.hoisted(() => ({ made: [] as { options: SpeechPlayerOptions; stopped: number }[] }));

vi.mock("../../src/speech/player", () => ({
  SpeechStreamPlayer: (options: SpeechPlayerOptions) => {
    const entry = { options, stopped: 0 };
    players.made.push(entry);
    return () => entry.stopped++;
  },
}));
vi.mock("../../src/speech/audio-context", () => ({ ensureAudioContext: () => Promise.resolve() }));
vi.mock("../../src/lib/bridge", async (original) => ({
  ...(await original<object>()),
  hasCredential: () => Promise.resolve(true),
  updatePresentation: () => Promise.resolve(),
}));

const { ProjectWorkspace } = await import("../../src/workspace/ProjectWorkspace");
const { defaultProjectData } = await import("../../src/lib/sample");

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
  records = [];
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const button = (label: string) =>
  [...document.querySelectorAll("button")].find(
    (b) => b.getAttribute("aria-label") === label || b.textContent?.trim() === label,
  ) as HTMLButtonElement;
const click = (label: string) => button(label).click();
const flush = () => act(async () => {});

// Opens the workspace on `page`, passes the rehearsal check and starts the talk there.
async function startTalk(page: number) {
  const initialData: ProjectDefaults = structuredClone({
    ...defaultProjectData,
    slides,
    page,
    connections: [{ id: "tts", name: "主播声音", type: "TTS", vendor: "OpenAI", url: "http://127.0.0.1:1/v1", model: "tts-1", voice: "alloy" }],
  });
  act(() =>
    root.render(
      <ProjectWorkspace
        projectId="p"
        initialData={initialData}
        library={[]}
        onSave={() => {}}
        onRecord={(record) => records.push(record)}
        onBack={() => {}}
        onHistory={() => {}}
        onGlobal={() => {}}
        onOpenLibrary={() => {}}
      />,
    ),
  );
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
