// @vitest-environment jsdom
// The workspace's model without a view: each operation acts on the state as the operations
// before it left it, also with no render in between, and the hand-back goes out once per change.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PdfDocument } from "../../src/lib/pdf/render";
import { defaultProjectData, type ProjectDefaults } from "../../src/lib/sample";
import { createWorkspaceModel } from "../../src/workspace/model";
import { shownPage } from "../../src/workspace/state";

// The stored deck's load and open and an import's read, each settled by the test; the store
// takes every staged deck, whose bytes are never read, and passes its check.
const pdf = vi.hoisted(() => {
  const later = <T>() => {
    let resolve: (value: T) => void = () => {};
    let reject: (failure: unknown) => void = () => {};
    const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
    return { promise, resolve, reject };
  };
  type Later<T> = ReturnType<typeof later<T>>;
  return { later, loads: [] as Later<Blob>[], opens: [] as Later<unknown>[], reads: [] as Later<unknown>[] };
});
const pending = <T>(list: { promise: Promise<T> }[]) => {
  const next = pdf.later<T>();
  list.push(next as never);
  return next.promise;
};
vi.mock("../../src/lib/bridge/bridge", async (original) => ({
  ...(await original<object>()),
  loadPdfAsset: () => pending(pdf.loads),
  stagePdfAsset: () => ({ add: () => {}, checked: Promise.resolve(), save: () => Promise.resolve(), abandon: () => Promise.resolve() }),
  updatePresentation: () => Promise.resolve(),
}));
vi.mock("../../src/lib/pdf/render", async (original) => ({
  ...(await original<object>()),
  openPdf: () => pending(pdf.opens),
}));
vi.mock("../../src/lib/pdf/import", async (original) => ({
  ...(await original<object>()),
  readDeck: () => pending(pdf.reads),
  streamPdfFile: () => ({ source: {}, read: Promise.resolve(), stop: () => {} }),
}));

const slides = [
  { title: "开场", script: "一" },
  { title: "架构", script: "二" },
  { title: "总结", script: "三" },
];

let close = () => {};
afterEach(() => close());

function opened(page = 0, pdfAssetId = "") {
  const saves: ProjectDefaults[] = [];
  let draws = 0;
  const model = createWorkspaceModel({
    projectId: "p",
    initialData: structuredClone({ ...defaultProjectData, slides, page, pdfAssetId }),
    library: [],
    onSave: (data) => void saves.push(data),
    onRecord: () => {},
  });
  model.subscribe(() => draws++);
  close = model.open();
  return { model, saves, draws: () => draws };
}

describe("the hand-back", () => {
  it("goes out on opening, from a keystroke's own handler, and once after the render of other changes", () => {
    const { model, saves } = opened();
    expect(saves).toHaveLength(1);
    model.setPageScript("改过", 0);
    expect(saves.map((s) => [s.slides[0].script, s.confirmed])).toEqual([
      ["一", false],
      ["改过", false],
    ]);
    model.rendered(model.getState());
    expect(saves).toHaveLength(2);
    model.updateProject({ notes: "备注" });
    expect(saves).toHaveLength(2);
    model.rendered(model.getState());
    model.rendered(model.getState());
    expect(saves).toHaveLength(3);
    expect(saves[2].notes).toBe("备注");
  });

  it("and a change that changes nothing draws nothing", () => {
    const { model, draws } = opened();
    model.setStep(0);
    model.setDialog("");
    model.goToPage(0);
    expect(draws()).toBe(0);
  });
});

describe("operations called from the render before a change already made", () => {
  it("turn from the page as it now stands", () => {
    const { model } = opened();
    const seen = model.getState().workingCopy.page;
    model.goToPage(seen + 1);
    model.goToPage(seen + 1);
    expect(model.getState().workingCopy.page).toBe(1);
    // No preview is shown (a sample deck): the cards follow the turn at once.
    expect(shownPage(model.getState()).page).toBe(1);
    model.goToPage(seen - 1);
    expect(model.getState().workingCopy.page).toBe(0);
  });

  it("write a script to the page it was typed on, and a generation's scripts only over the deck it ran on", () => {
    const { model } = opened();
    const ranOn = model.getState().workingCopy.slides;
    model.goToPage(2);
    model.setPageScript("第一页改过", 0);
    const edited = model.getState().workingCopy.slides;
    expect(edited.map((s) => s.script)).toEqual(["第一页改过", "二", "三"]);
    model.onGenerated(["甲", "乙", "丙"], ranOn);
    expect(model.getState().workingCopy.slides).toBe(edited);
    model.setDialog("generate-all");
    model.onGenerated(["甲", "乙", "丙"], edited);
    expect(model.getState()).toMatchObject({ dialog: "", confirmed: false });
    expect(model.getState().workingCopy.slides.map((s) => s.script)).toEqual(["甲", "乙", "丙"]);
  });
});

describe("the stored deck's open", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const fakeDocument = (name: string) => ({ name, numPages: 1, destroy: vi.fn(() => Promise.resolve()) }) as unknown as PdfDocument;
  const pdfFile = () => new File(["%PDF-1.7\n"], "新的.pdf", { type: "application/pdf" });
  const bytes = () => ({ arrayBuffer: () => Promise.resolve(new ArrayBuffer(8)) }) as Blob;
  type Model = ReturnType<typeof createWorkspaceModel>;

  // Each case: what happens before an import lands, and how an open of the stored deck ends
  // after it; that end says whether the deck was opened at all.
  const cases: [string, (model: Model) => Promise<void>, (late: PdfDocument) => Promise<boolean>][] = [
    [
      "its bytes arrive after the import",
      async () => {},
      async (late) => {
        pdf.loads[0].resolve(bytes());
        await settle();
        pdf.opens[0]?.resolve(late);
        return pdf.opens.length > 0;
      },
    ],
    [
      "it opens after the import",
      async () => {
        pdf.loads[0].resolve(bytes());
        await settle();
      },
      async (late) => (pdf.opens[0].resolve(late), true),
    ],
    [
      "the reopen after a refused import opens after the next import",
      async (model) => {
        pdf.loads[0].resolve(bytes());
        await settle();
        const stored = fakeDocument("stored");
        pdf.opens[0].resolve(stored);
        await settle();
        // The deck the working copy names lands.
        expect(model.getState().pdfDocument).toBe(stored);
        const refused = model.importPdf(pdfFile());
        await settle();
        pdf.reads[0].reject(new Error("refused"));
        await refused;
        pdf.loads[1].resolve(bytes());
        await settle();
      },
      async (late) => (pdf.opens[1].resolve(late), true),
    ],
  ];

  it.each(cases)("is released, not shown, when %s", async (_name, before, after) => {
    pdf.loads.length = pdf.opens.length = pdf.reads.length = 0;
    const { model } = opened(0, "stored");
    await before(model);
    const imported = fakeDocument("imported");
    const importing = model.importPdf(pdfFile());
    await settle();
    pdf.reads.at(-1)!.resolve({ document: imported, slides: [{ title: "新", script: "", sourceText: "新" }] });
    await importing;
    model.rendered(model.getState());
    const late = fakeDocument("late");
    const lateOpened = await after(late);
    await settle();
    model.rendered(model.getState());
    await settle();
    expect(model.getState().pdfDocument).toBe(imported);
    expect(imported.destroy).not.toHaveBeenCalled();
    if (lateOpened) expect(late.destroy).toHaveBeenCalled();
    expect(model.getState().notice).toBe("已在本地导入 1 页，尚未生成讲稿");
  });

  it("that a refused import overtook ends without a word, and the reopen after it lands", async () => {
    pdf.loads.length = pdf.opens.length = pdf.reads.length = 0;
    const { model } = opened(0, "stored");
    pdf.loads[0].resolve(bytes());
    await settle();
    // The refused import's read ends the worker the first open was still under way on.
    const refused = model.importPdf(pdfFile());
    await settle();
    pdf.reads[0].reject(new Error("refused"));
    await refused;
    expect(model.getState().notice).toBe("无法读取该 PDF，请检查文件或密码保护");
    pdf.opens[0].reject(new Error("Worker was destroyed"));
    pdf.loads[1].resolve(bytes());
    await settle();
    const stored = fakeDocument("stored again");
    pdf.opens[1].resolve(stored);
    await settle();
    expect(model.getState().pdfDocument).toBe(stored);
    expect(model.getState().notice).toBe("无法读取该 PDF，请检查文件或密码保护");
  });
});
