// The project library's document changes, kept apart from the views so they can be tested.
import type { ProjectDefaults } from "../lib/sample";
import { newId, type Material, type Project, type WorkspaceDocument } from "../lib/document/schema";
import { nowIso } from "../lib/clock";
import { trimText } from "../lib/text";

export const saveFailureNotice = "保存失败：请检查磁盘空间或目录权限，当前修改仍保留在窗口中";
export const exportNotice = "已导出项目文字与设置，不包含 PDF 和凭据";

export function listedProjects(projects: Project[], archived: boolean, search: string): Project[] {
  const needle = search.toLowerCase();
  return projects.filter((project) => project.archived === archived && project.data.title.toLowerCase().includes(needle));
}

export function scriptsReady(project: Project): boolean {
  return project.data.slides.every((slide) => trimText(slide.script) !== "");
}

export function createProject(document: WorkspaceDocument, defaults: ProjectDefaults, name: string): [WorkspaceDocument, Project] {
  const project: Project = {
    id: newId(),
    data: {
      ...structuredClone(defaults),
      title: trimText(name),
      page: 0,
      pdfAssetId: "",
      pdfName: "",
      slides: [{ title: "导入你的第一份 PDF", script: "" }],
      notes: "",
      confirmed: false,
    },
    updatedAt: nowIso(),
    archived: false,
  };
  return [{ ...document, projects: [project, ...document.projects] }, project];
}

export function renameProject(document: WorkspaceDocument, id: string, name: string): WorkspaceDocument {
  const updatedAt = nowIso();
  return {
    ...document,
    projects: document.projects.map((project) =>
      project.id === id ? { ...project, data: { ...project.data, title: trimText(name) }, updatedAt } : project,
    ),
  };
}

export function duplicateProject(document: WorkspaceDocument, id: string): WorkspaceDocument {
  const source = document.projects.find((project) => project.id === id);
  if (!source) return document;
  const copy: Project = {
    ...structuredClone(source),
    id: newId(),
    updatedAt: nowIso(),
    archived: false,
  };
  copy.data.title = `${source.data.title} · 副本`;
  return { ...document, projects: [...document.projects, copy] };
}

export function toggleArchived(document: WorkspaceDocument, id: string): WorkspaceDocument {
  return {
    ...document,
    projects: document.projects.map((project) => (project.id === id ? { ...project, archived: !project.archived } : project)),
  };
}

export function saveMaterial(document: WorkspaceDocument, material: Material): WorkspaceDocument {
  return {
    ...document,
    materials: [...document.materials.filter((entry) => entry.id !== material.id), { ...material, updatedAt: nowIso() }],
  };
}

// The export file: the project as the window holds it, its referenced global materials in library
// order, pretty-printed with two spaces and no final line feed.
export function projectExportText(document: WorkspaceDocument, project: Project): string {
  const referenced = new Set(project.data.materialIds);
  return JSON.stringify(
    {
      version: 1,
      project,
      materials: document.materials.filter((material) => referenced.has(material.id)),
      note: "不包含密钥或 PDF 二进制；PDF 请另行备份。",
    },
    null,
    2,
  );
}

export function projectExportName(project: Project): string {
  return `${project.data.title}.zemta.json`;
}

export function downloadText(text: string, name: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  URL.revokeObjectURL(url);
}
