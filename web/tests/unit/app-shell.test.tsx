// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceProps } from "../../src/app/hosting";
import type { ProjectDefaults } from "../../src/lib/sample";
import type { WorkspaceDocument } from "../../src/lib/document/schema";

const queued = vi.hoisted((): WorkspaceDocument[] => []);
vi.mock("../../src/lib/bridge/bridge", async (original) => ({
  ...(await original<object>()),
  storedWorkspace: () => null,
  queueWorkspaceSave: (document: WorkspaceDocument) => {
    queued.push(document);
    return Promise.resolve(null);
  },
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
  queued.length = 0;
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

  it("queues each change for saving from the call that makes it, in order, before the shell redraws", () => {
    expect(queued).toHaveLength(1);
    openFirstProject();
    const first = seen[0];
    const session = { ...structuredClone(queued[0].sessions[0] ?? {}), id: "s-new" } as WorkspaceDocument["sessions"][0];
    // Inside act nothing is rendered until it ends: the save is on its way before that.
    act(() => {
      props!.onSave({ ...first, title: "一" });
      expect(queued).toHaveLength(2);
      expect(queued[1].projects[0].data.title).toBe("一");
    });
    // Changes batched into one render each leave whole, each holding the ones before it.
    act(() => {
      props!.onRecord(session);
      props!.onSave({ ...first, title: "二" });
    });
    expect(queued).toHaveLength(4);
    expect(queued[2].sessions[0].id).toBe("s-new");
    expect(queued[2].projects[0].data.title).toBe("一");
    expect(queued[3].sessions[0].id).toBe("s-new");
    expect(queued[3].projects[0].data.title).toBe("二");
    // The shell shows what was saved last.
    act(() => host.querySelector<HTMLButtonElement>(".probe-back")!.click());
    expect(host.textContent).toContain("二");
  });
});
