// The audience window's side of the workspace: it is opened with the current page and then
// follows the page, the document, the step and each new draw of the preview, as drawn.
import { openPresentation, updatePresentation, type PresentationPayload } from "../lib/bridge/bridge";
import { currentSlide, type WorkspaceState, type WorkspaceStore } from "./state";

export function createAudienceSync({ getState, showNotice }: Pick<WorkspaceStore, "getState" | "showNotice">) {
  // What the audience window was last given.
  let presented: readonly unknown[] | null = null;

  const payload = (shown: WorkspaceState): PresentationPayload => ({
    title: shown.workingCopy.title,
    slide: currentSlide(shown),
    page: shown.workingCopy.page,
    pdfAssetId: shown.workingCopy.pdfAssetId,
  });

  // The audience window gets the page, the document, the step and each new draw of the preview,
  // as drawn.
  const present = (drawn: WorkspaceState) => {
    const shown = [drawn.workingCopy.page, drawn.pdfDocument, drawn.step, drawn.previewVersion];
    if (presented && shown.every((value, index) => value === presented![index])) return;
    presented = shown;
    updatePresentation(payload(drawn)).catch(() => showNotice("演示窗口同步失败，请重新打开"));
  };

  const openAudienceWindow = () => {
    openPresentation(payload(getState())).catch(() => showNotice("无法打开演示窗口，请重试"));
  };

  return { present, openAudienceWindow };
}
