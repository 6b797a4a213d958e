// @vitest-environment jsdom
// The slider's thumbs as the browser shows them: the primitive hides a thumb it has no value for.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { Slider } from "../../src/components/ui/slider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

let container: HTMLDivElement;
afterEach(() => container?.remove());

function shownThumbs(node: React.ReactElement): string[] {
  container = document.createElement("div");
  document.body.append(container);
  act(() => createRoot(container).render(node));
  return [...container.querySelectorAll<HTMLElement>('[data-slot="slider-thumb"]')]
    .filter((thumb) => thumb.style.display !== "none")
    .map((thumb) => thumb.getAttribute("aria-valuenow") ?? "");
}

describe("Slider", () => {
  it.each([
    ["no value: both ends", <Slider aria-label="s" min={2} max={9} />, ["2", "9"]],
    ["a default value", <Slider aria-label="s" defaultValue={[4]} max={9} />, ["4"]],
    ["a value", <Slider aria-label="s" value={[3, 5]} max={9} />, ["3", "5"]],
  ])("%s", (_, node, expected) => {
    expect(shownThumbs(node)).toEqual(expected);
  });
});
