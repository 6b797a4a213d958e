import { describe, expect, it } from "vitest";
import {
  createProject,
  duplicateProject,
  listedProjects,
  projectExportName,
  projectExportText,
  renameProject,
  saveMaterial,
  scriptsReady,
  toggleArchived,
} from "../../src/app/library";
import { defaultProjectData } from "../../src/lib/sample";
import { normalizeWorkspace } from "../../src/lib/document/validate";
import type { WorkspaceDocument } from "../../src/lib/document/schema";
import { validDocument } from "./fixtures";

function doc(): WorkspaceDocument {
  return structuredClone(normalizeWorkspace(validDocument())!);
}

describe("project export", () => {
  it("writes the exact file text with referenced global materials in library order", () => {
    const document = doc();
    document.materials.push({ id: "m2", title: "第二", content: "正文\n行", updatedAt: "2026-11-06T02:00:00.000Z" });
    const project = {
      id: "p1",
      data: { title: "发布/会议:准备", slides: [{ title: "S1", script: "hello" }], page: 0, materialIds: ["m2", "gone", "m1"] },
      updatedAt: "2026-11-06T02:00:00.000Z",
      archived: false,
    } as any;
    const expected = [
      "{",
      '  "version": 1,',
      '  "project": {',
      '    "id": "p1",',
      '    "data": {',
      '      "title": "发布/会议:准备",',
      '      "slides": [',
      "        {",
      '          "title": "S1",',
      '          "script": "hello"',
      "        }",
      "      ],",
      '      "page": 0,',
      '      "materialIds": [',
      '        "m2",',
      '        "gone",',
      '        "m1"',
      "      ]",
      "    },",
      '    "updatedAt": "2026-11-06T02:00:00.000Z",',
      '    "archived": false',
      "  },",
      '  "materials": [',
      "    {",
      '      "id": "m1",',
      '      "title": "M",',
      '      "content": "",',
      '      "updatedAt": "2026-11-06T02:00:00.000Z"',
      "    },",
      "    {",
      '      "id": "m2",',
      '      "title": "第二",',
      '      "content": "正文\\n行",',
      '      "updatedAt": "2026-11-06T02:00:00.000Z"',
      "    }",
      "  ],",
      '  "note": "不包含密钥或 PDF 二进制；PDF 请另行备份。"',
      "}",
    ].join("\n");
    expect(projectExportText(document, project)).toBe(expected);
    expect(projectExportName(project)).toBe("发布/会议:准备.zemta.json");
  });
});

describe("library changes", () => {
  it("filters by archive state and case-blind title search", () => {
    const document = doc();
    document.projects[0].data.title = "从零理解 AI Agent 架构";
    document.projects.push({ ...structuredClone(document.projects[0]), id: "p2", archived: true });
    expect(listedProjects(document.projects, false, "agent").map((p) => p.id)).toEqual(["p1"]);
    expect(listedProjects(document.projects, true, "AGENT").map((p) => p.id)).toEqual(["p2"]);
    expect(listedProjects(document.projects, false, "nothing")).toEqual([]);
  });

  it("creates a new project at the front from the defaults", () => {
    const [next, project] = createProject(doc(), defaultProjectData, "  新的分享 ");
    expect(next.projects[0]).toBe(project);
    expect(project.data).toMatchObject({
      title: "新的分享",
      page: 0,
      slides: [{ title: "导入你的第一份 PDF", script: "" }],
      notes: "",
      confirmed: false,
      audience: "研发与技术团队",
    });
    expect(project.archived).toBe(false);
    expect(scriptsReady(project)).toBe(false);
    expect(() => normalizeWorkspace(next)).not.toThrow();
  });

  it("duplicates to the end, unarchived, with a new id and the copy suffix", () => {
    const archivedDoc = toggleArchived(doc(), "p1");
    expect(archivedDoc.projects[0].archived).toBe(true);
    expect(archivedDoc.projects[0].updatedAt).toBe("2026-11-06T02:00:00.000Z");
    const next = duplicateProject(archivedDoc, "p1");
    const copy = next.projects[1];
    expect(copy.id).not.toBe("p1");
    expect(copy.archived).toBe(false);
    expect(copy.data.title).toBe("T · 副本");
    expect(next.projects[0].data.title).toBe("T");
    expect(next.sessions).toHaveLength(1);
  });

  it("renames with a fresh time stamp and keeps session titles", () => {
    const next = renameProject(doc(), "p1", " 新名 ");
    expect(next.projects[0].data.title).toBe("新名");
    expect(next.projects[0].updatedAt).not.toBe("2026-11-06T02:00:00.000Z");
    expect(next.sessions[0].title).toBe("T");
  });

  it("moves an edited material to the end and stores its title as typed", () => {
    const document = doc();
    document.materials.push({ id: "m2", title: "B", content: "", updatedAt: "x" });
    const next = saveMaterial(document, { id: "m1", title: " A ", content: "c", updatedAt: "x" });
    expect(next.materials.map((m) => [m.id, m.title])).toEqual([
      ["m2", "B"],
      ["m1", " A "],
    ]);
    expect(next.materials[1].updatedAt).not.toBe("x");
  });
});
