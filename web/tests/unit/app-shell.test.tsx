// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceProps } from "../../src/app/hosting";
import type { ProjectDefaults } from "../../src/lib/sample";

vi.mock("../../src/lib/bridge", async (original) => ({
  ...(await original<object>()),
  storedWorkspace: () => null,
  queueWorkspaceSave: () => Promise.resolve(null),
}));

const { AppShell } = await import("../../src/app/AppShell");
const { defaultProjectData } = await import("../../src/lib/sample");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Stands in for the workspace page: notes the copy it was handed at every render.
const seen: ProjectDefaults[] = [];
let props: WorkspaceProps | null = null;
function Probe(given: WorkspaceProps) {
  seen.push(given.initialData);
  props = given;
  return <button className="probe-back" onClick={given.onBack} />;
}

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  seen.length = 0;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<AppShell Workspace={Probe} defaults={defaultProjectData} />));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const openFirstProject = () => act(() => host.querySelector<HTMLButtonElement>(".project-cover")!.click());

describe("the hosted workspace", () => {
  it("keeps one copy for the whole opening and is not redrawn by its own saves", () => {
    openFirstProject();
    const first = seen[0];
    for (const title of ["一", "二", "三"]) act(() => props!.onSave({ ...first, title }));
    expect(seen).toEqual([first]);
    // A change of the library it shows does reach it, with the same copy.
    act(() => props!.onOpenLibrary({ id: "m", title: "资料", content: "正文", updatedAt: "2026-01-01T00:00:00Z" }));
    expect(seen).toHaveLength(2);
    expect(seen[1]).toBe(first);
    expect(props!.library.map((material) => material.title)).toContain("资料");
    act(() => props!.onSave({ ...first, title: "四" }));
    act(() => host.querySelector<HTMLButtonElement>(".probe-back")!.click());
    // Opening again hands over a new copy, of what was saved.
    seen.length = 0;
    openFirstProject();
    expect(seen[0]).not.toBe(first);
    expect(seen[0].title).toBe("四");
  });
});
