// @vitest-environment jsdom
// The workspace's model without a view: each operation acts on the state as the operations
// before it left it, also with no render in between, and the hand-back goes out once per change.
import { afterEach, describe, expect, it } from "vitest";
import { defaultProjectData, type ProjectDefaults } from "../../src/lib/sample";
import { createWorkspaceModel } from "../../src/workspace/model";
import { shownPage } from "../../src/workspace/state";

const slides = [
  { title: "开场", script: "一" },
  { title: "架构", script: "二" },
  { title: "总结", script: "三" },
];

let close = () => {};
afterEach(() => close());

function opened(page = 0) {
  const saves: ProjectDefaults[] = [];
  let draws = 0;
  const model = createWorkspaceModel({
    projectId: "p",
    initialData: structuredClone({ ...defaultProjectData, slides, page, pdfAssetId: "" }),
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
