import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNotice, noticeLifetimeMs } from "../../src/workspace/notice";
import {
  isLiveReady,
  isPdfFile,
  materialsInUse,
  minutesFromField,
  patchClearsCheck,
  scriptsComplete,
  slidesWithGenerated,
  titleEdit,
  titleFromFileName,
  type ProjectPatch,
} from "../../src/workspace/project";
import { slideFromPageText } from "../../src/lib/pdf/page-text";

describe("which patches make the rehearsal check stale", () => {
  it.each<[string, ProjectPatch, boolean]>([
    ["slides", { slides: [] }, true],
    ["an empty meeting link", { meetingUrl: "" }, true],
    ["the question group", { groupId: "g" }, true],
    ["minutes", { minutes: 5 }, true],
    ["material references", { materialIds: [] }, true],
    ["project materials", { projectMaterials: [] }, true],
    ["empty notes", { notes: "" }, true],
    ["a new title", { title: "新标题" }, true],
    ["a title cleared to empty", { title: "" }, false],
    ["the page", { page: 3 }, false],
    ["audience and tone", { audience: "a", tone: "b" }, false],
    ["the PDF's id and name", { pdfAssetId: "x", pdfName: "x.pdf" }, false],
    ["the page together with slides", { page: 0, slides: [] }, true],
  ])("%s → %s", (_name, patch, clears) => {
    expect(patchClearsCheck(patch)).toBe(clears);
  });
});

describe("title edits in the project settings", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["\u3000\t\u00a0\ufeff", null],
    [" 新的名字 ", { title: " 新的名字 " }],
    ["A", { title: "A" }],
  ])("%j → %o", (typed, patch) => {
    expect(titleEdit(typed)).toEqual(patch);
  });
});

describe("handing back generated scripts", () => {
  const deck = [
    { title: "甲", script: "旧一", sourceText: "一" },
    { title: "乙", script: "旧二" },
  ];

  it("writes the scripts over the deck the run was given, keeping everything else", () => {
    expect(slidesWithGenerated(deck, deck, ["新一", "新二"])).toEqual([
      { title: "甲", script: "新一", sourceText: "一" },
      { title: "乙", script: "新二" },
    ]);
  });

  it("hands nothing back once the deck has been replaced, even by an equal one", () => {
    const imported = [{ title: "丙", script: "", sourceText: "" }];
    expect(slidesWithGenerated(imported, deck, ["新一", "新二"])).toBeNull();
    expect(slidesWithGenerated(structuredClone(deck), deck, ["新一", "新二"])).toBeNull();
  });
});

describe("notice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows a text once, clears it 3 seconds after each change, and ignores a repeat", () => {
    const shown: string[] = [];
    const notice = createNotice((text) => shown.push(text));
    notice.show("甲");
    vi.advanceTimersByTime(2000);
    notice.show("甲");
    vi.advanceTimersByTime(noticeLifetimeMs - 2000 - 1);
    expect(shown).toEqual(["甲"]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["甲", ""]);

    notice.show("乙");
    vi.advanceTimersByTime(2500);
    notice.show("丙");
    vi.advanceTimersByTime(2500);
    expect(shown).toEqual(["甲", "", "乙", "丙"]);
    vi.advanceTimersByTime(500);
    notice.show("丙");
    expect(shown).toEqual(["甲", "", "乙", "丙", "", "丙"]);
  });
});

describe("import helpers", () => {
  it.each([
    [{ name: "deck.pdf", type: "application/pdf" }, true],
    [{ name: "DECK.PDF", type: "" }, true],
    [{ name: "scan", type: "application/pdf" }, true],
    [{ name: "slides.txt", type: "text/plain" }, false],
    [{ name: "pdf", type: "" }, false],
  ])("%o is a PDF: %s", (file, expected) => {
    expect(isPdfFile(file)).toBe(expected);
  });

  it.each([
    ["季度复盘.pdf", "季度复盘"],
    ["Deck.PDF", "Deck"],
    ["a.pdf.Pdf", "a.pdf"],
    ["notes", "notes"],
  ])("title of %s is %s", (name, title) => {
    expect(titleFromFileName(name)).toBe(title);
  });

  it("titles a page by its trimmed text cut at 45 UTF-16 units, else by its number, keeping the text whole", () => {
    const text = `\u3000 ${"😀".repeat(30)} tail `;
    const slide = slideFromPageText(text, 4);
    expect(slide.title).toBe("😀".repeat(22) + "\ud83d");
    expect(slide.sourceText).toBe(text);
    expect(slide.script).toBe("");
    expect("kind" in slide).toBe(false);
    expect(slideFromPageText(" \n ", 7)).toEqual({ title: "第 7 页", script: "", sourceText: " \n " });
  });

  it.each([
    ["", 1],
    ["0", 1],
    ["0.5", 1],
    ["500", 500],
    ["12.5", 12.5],
  ])("minutes field %j stores %d", (typed, stored) => {
    expect(minutesFromField(typed)).toBe(stored);
  });
});

describe("readiness", () => {
  const ready = {
    checkDone: true,
    checking: false,
    ttsStatus: "已配置",
    ttsConnection: { id: "tts", name: "", type: "TTS", vendor: "", url: "", model: "", voice: "" },
    speakerVoice: "v1",
    audioConfirmed: true,
    slides: [{ title: "a", script: "稿" }],
    meetingUrl: " https://meet.example/1 ",
  };

  it.each([
    ["all holds", {}, true],
    ["a blank script", { slides: [{ title: "a", script: "稿" }, { title: "b", script: "\u3000" }] }, false],
    ["no voice anywhere", { speakerVoice: " " }, false],
    ["a non-web meeting link", { meetingUrl: "ftp://x" }, false],
    ["an unparsable meeting link", { meetingUrl: "meet me" }, false],
    ["no meeting link", { meetingUrl: "" }, true],
    ["a running check", { checking: true }, false],
    ["unticked audio", { audioConfirmed: false }, false],
  ])("%s → %s", (_name, change, expected) => {
    expect(isLiveReady({ ...ready, ...change })).toBe(expected);
  });

  it("needs at least one slide for complete scripts", () => {
    expect(scriptsComplete([])).toBe(false);
  });

  it("lists referenced global materials in library order, skipping unknown ids, then the project's own", () => {
    const m = (id: string) => ({ id, title: id, content: "", updatedAt: "" });
    expect(materialsInUse([m("a"), m("b"), m("c")], ["c", "gone", "a"], [m("p")]).map((x) => x.id)).toEqual(["a", "c", "p"]);
  });
});
