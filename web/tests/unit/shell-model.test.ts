// @vitest-environment jsdom
// The app shell's model without a view: each operation acts on the state as the ones before it
// left it, every new document is queued for saving from the call that makes it, and the notice
// keeps its once-per-text rule.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Material, Project, WorkspaceDocument } from "../../src/lib/document/schema";
import { normalizeWorkspace } from "../../src/lib/document/validate";
import { defaultProjectData } from "../../src/lib/sample";
import { validDocument } from "./fixtures";

const saves = vi.hoisted(() => ({ queued: [] as WorkspaceDocument[], fail: false }));
vi.mock("../../src/lib/bridge/bridge", async (original) => ({
  ...(await original<object>()),
  queueWorkspaceSave: (document: WorkspaceDocument) => {
    saves.queued.push(document);
    return saves.fail ? Promise.reject(new Error("disk full")) : Promise.resolve(null);
  },
}));

const { createShellModel, shellNoticeLifetimeMs } = await import("../../src/app/model");
const { drawnView, initialShellState } = await import("../../src/app/state");
type ShellModel = ReturnType<typeof createShellModel>;

const material: Material = { id: "m2", title: "术语", content: "正文", updatedAt: "2026-11-06T02:00:00.000Z" };

function documentWithTwoProjects(): WorkspaceDocument {
  const document = structuredClone(normalizeWorkspace(validDocument())!);
  const second = structuredClone(document.projects[0]);
  second.id = "p2";
  second.data.title = "第二场";
  document.projects.push(second);
  document.materials.push(material);
  return document;
}

let close = () => {};
let model: ShellModel;
beforeEach(() => {
  saves.queued = [];
  saves.fail = false;
  model = createShellModel(documentWithTwoProjects(), defaultProjectData);
  close = model.open();
});
afterEach(() => {
  close();
  vi.useRealTimers();
});

const project = (id: string) => model.getState().document.projects.find((entry) => entry.id === id) as Project;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the shell's operations", () => {
  // Each case: the operations run one after the other, with no render between them, and what
  // the state then holds; `saved` is how many new documents they queued.
  const cases: [string, (model: ShellModel) => void, (model: ShellModel) => void, number][] = [
    [
      "opening a project selects it and shows its workspace",
      (m) => m.openProject("p2"),
      (m) => expect(m.getState()).toMatchObject({ selected: "p2", view: "workspace" }),
      0,
    ],
    [
      "the history of a project, then back to the list, which clears the search",
      (m) => {
        m.setSearch("agent");
        m.showHistory("p2");
        m.goProjects();
      },
      (m) => expect(m.getState()).toMatchObject({ selected: "p2", view: "projects", search: "" }),
      0,
    ],
    [
      "the brand and the global pages keep the search and the selection",
      (m) => {
        m.setSearch("agent");
        m.showHistory("p1");
        m.setView("library");
        m.setView("projects");
      },
      (m) => expect(m.getState()).toMatchObject({ selected: "p1", view: "projects", search: "agent" }),
      0,
    ],
    [
      "a new project from the name dialog comes first, trimmed, and opens",
      (m) => {
        m.openRename(project("p2"));
        m.openNewName();
        m.setNameText("  新的分享 ");
        m.submitName();
      },
      (m) => {
        const { document, nameDialog, view, selected } = m.getState();
        expect(document.projects.map((entry) => entry.data.title)).toEqual(["新的分享", "T", "第二场"]);
        expect({ nameDialog, view, selected }).toEqual({ nameDialog: null, view: "workspace", selected: document.projects[0].id });
      },
      1,
    ],
    [
      "a rename names the project the dialog was opened on, with the text typed last",
      (m) => {
        m.openRename(project("p2"));
        expect(m.getState().nameText).toBe("第二场");
        m.setNameText("改");
        m.setNameText("改名");
        m.submitName();
      },
      (m) => {
        expect([project("p1").data.title, project("p2").data.title]).toEqual(["T", "改名"]);
        expect(m.getState()).toMatchObject({ nameDialog: null, view: "projects" });
      },
      1,
    ],
    [
      "a closed name dialog submits nothing",
      (m) => {
        m.openRename(project("p2"));
        m.closeNameDialog();
        m.submitName();
      },
      () => expect(project("p2").data.title).toBe("第二场"),
      0,
    ],
    [
      "an edited material is saved as edited last, at the end of the library",
      (m) => {
        m.editMaterial(m.getState().document.materials[0]);
        m.changeEditedMaterial({ ...m.getState().editedMaterial!, title: "改过" });
        m.saveMaterial();
        m.saveMaterial();
      },
      (m) => {
        expect(m.getState().document.materials.map((entry) => entry.title)).toEqual(["术语", "改过"]);
        expect(m.getState().editedMaterial).toBeNull();
      },
      1,
    ],
    [
      "a new material exists only in the editor until it is saved, and closing discards it",
      (m) => {
        m.newMaterial();
        expect(m.getState().editedMaterial).toMatchObject({ title: "", content: "" });
        m.closeMaterial();
      },
      (m) => expect(m.getState().document.materials).toHaveLength(2),
      0,
    ],
    [
      "the history's way back opens the selected project, and nothing without one",
      (m) => {
        m.prepareSelected();
        expect(m.getState().view).toBe("projects");
        m.showHistory("p2");
        m.prepareSelected();
      },
      (m) => expect(m.getState()).toMatchObject({ selected: "p2", view: "workspace" }),
      0,
    ],
    [
      "a workspace's data is stored without its model setup, and its talk goes first",
      (m) => {
        const data = { ...defaultProjectData, ...project("p2").data, title: "新题", connections: [], bindings: { tts: "x" } };
        m.saveProjectData("p2", data as never);
        m.recordSession({ ...m.getState().document.sessions[0], id: "s2" });
      },
      (m) => {
        expect(project("p2").data.title).toBe("新题");
        expect("connections" in project("p2").data || "bindings" in project("p2").data).toBe(false);
        expect(project("p2").updatedAt).not.toBe(project("p1").updatedAt);
        expect(m.getState().document.sessions.map((session) => session.id)).toEqual(["s2", "s1"]);
      },
      2,
    ],
    [
      "duplicating and archiving act on the project named, as the document now stands",
      (m) => {
        m.toggleArchived("p2");
        m.duplicateProject("p2");
      },
      (m) => {
        const { projects } = m.getState().document;
        expect(projects.map((entry) => [entry.data.title, entry.archived])).toEqual([
          ["T", false],
          ["第二场", true],
          ["第二场 · 副本", false],
        ]);
      },
      2,
    ],
  ];

  it.each(cases)("%s", (_name, run, check, saved) => {
    const before = saves.queued.length;
    run(model);
    check(model);
    expect(saves.queued.length - before).toBe(saved);
    // Each one queued is the document as it then stood, the last one the document shown.
    if (saved > 0) expect(saves.queued.at(-1)).toBe(model.getState().document);
  });

  it("saves the document once as it opens, and queues each change before it is drawn", () => {
    expect(saves.queued).toEqual([model.getState().document]);
    const savedWhenDrawn: boolean[] = [];
    model.subscribe(() => savedWhenDrawn.push(saves.queued.at(-1) === model.getState().document));
    model.copyToLibrary(material);
    model.setView("library");
    expect(savedWhenDrawn).toEqual([true, true]);
    expect(model.getState().document.materials.map((entry) => entry.title)).toEqual(["M", "术语", "术语"]);
  });
});

describe("which view is drawn", () => {
  const replay = validDocument().sessions[0];
  it.each([
    ["workspace", "p1", null, "workspace"],
    ["workspace", "p1", replay, "workspace"],
    ["workspace", "gone", null, "frame"],
    ["history", "p1", replay, "replay"],
    ["projects", null, null, "frame"],
  ] as const)("view %s with project %s and a replay %o: %s", (view, selected, record, drawn) => {
    const state = { ...initialShellState(documentWithTwoProjects()), view, selected, replay: record };
    expect(drawnView(state)).toBe(drawn);
  });
});

describe("the shell's notice", () => {
  it("sets a save failure's notice once while it is set, counts every failure, and sets it again once cleared", async () => {
    vi.useFakeTimers();
    saves.fail = true;
    const shown: string[] = [];
    model.subscribe(() => shown.at(-1) !== model.getState().notice && shown.push(model.getState().notice));
    model.setArchived(true);
    model.toggleArchived("p1");
    model.toggleArchived("p1");
    await vi.advanceTimersByTimeAsync(shellNoticeLifetimeMs - 1);
    const failure = "保存失败：请检查磁盘空间或目录权限，当前修改仍保留在窗口中";
    expect(shown.filter((text) => text !== "")).toEqual([failure]);
    expect(model.getState().notice).toBe(failure);
    // Each failure is shown again, although its text is the one already set.
    expect(model.getState().saveFailures).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(model.getState().notice).toBe("");
    model.toggleArchived("p1");
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getState().notice).toBe(failure);
    // The change stays in the window.
    expect(project("p1").archived).toBe(true);
  });

  it("follows an export with its notice", async () => {
    const clicks = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    URL.createObjectURL ??= () => "blob:x";
    URL.revokeObjectURL ??= () => {};
    model.exportProject("p2");
    model.exportProject("gone");
    await flush();
    expect(clicks).toHaveBeenCalledTimes(1);
    expect(model.getState().notice).toBe("已导出项目文字与设置，不包含 PDF 和凭据");
  });
});
