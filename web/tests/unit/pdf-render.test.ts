// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { canvasSide, drawAhead, fittingScale, isRenderCancel, renderPage, type PdfDocument } from "../../src/lib/pdf/render";

// A document whose page draws finish when the test says so; it counts the draws started. Each draw
// leaves its context marked, standing for the state a draw can leave behind (transform, clip,
// alpha, composite mode), and notes whether it found its context clean.
function fakeDocument({ failFirst = false, size = [100, 50] } = {}) {
  const draws: { page: number; finish: () => void; fail: () => void; cancelled: boolean; clean: boolean }[] = [];
  const doc = {
    numPages: 9,
    getPage: async (page: number) => ({
      getViewport: ({ scale }: { scale: number }) => ({ width: size[0] * scale + 0.5, height: size[1] * scale + 0.5 }),
      render: ({ canvasContext }: { canvasContext: { used?: boolean } }) => {
        const clean = !canvasContext.used;
        canvasContext.used = true;
        let resolve = () => {};
        let reject: (error: Error) => void = () => {};
        const promise = new Promise<void>((yes, no) => ((resolve = yes), (reject = no)));
        const draw = {
          page,
          finish: () => resolve(),
          fail: () => reject(new Error("broken page")),
          cancelled: false,
          clean,
          cancel: () => {
            draw.cancelled = true;
            reject(Object.assign(new Error("cancelled"), { name: "RenderingCancelledException" }));
          },
        };
        draws.push(draw);
        if (failFirst && draws.length === 1) draw.fail();
        return { promise, cancel: draw.cancel };
      },
    }),
  };
  return { doc: doc as unknown as PdfDocument, draws };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const shown = () => {
  const canvas = document.createElement("canvas");
  canvas.width = 7;
  canvas.height = 3;
  return canvas;
};

let blits: unknown[];
beforeEach(() => {
  blits = [];
  const contexts = new WeakMap<HTMLCanvasElement, object>();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    const context = contexts.get(this) ?? {
      used: false,
      filter: "none",
      drawImage: (source: unknown) => blits.push({ source, into: this }),
      reset(this: { used: boolean }) {
        this.used = false;
      },
    };
    contexts.set(this, context);
    return context as unknown as CanvasRenderingContext2D;
  });
});
afterEach(() => vi.restoreAllMocks());

describe("renderPage", () => {
  it("gives the canvas the page's size and picture only once the draw is whole", async () => {
    const { doc, draws } = fakeDocument();
    const canvas = shown();
    const render = renderPage(doc, 2, 1.6, canvas);
    await settle();
    expect([canvas.width, canvas.height, blits.length]).toEqual([7, 3, 0]);
    draws[0].finish();
    await render.promise;
    expect([canvas.width, canvas.height]).toEqual([160, 80]);
    expect(blits).toHaveLength(1);
  });

  it("takes a page drawn ahead instead of drawing it again, and draws other pages afresh", async () => {
    const { doc, draws } = fakeDocument();
    drawAhead(doc, 3, 1.6);
    drawAhead(doc, 3, 1.6);
    await settle();
    expect(draws.map((d) => d.page)).toEqual([3]);
    draws[0].finish();
    const canvas = shown();
    await renderPage(doc, 3, 1.6, canvas).promise;
    expect(draws).toHaveLength(1);
    expect(canvas.width).toBe(160);
    // Taken once: the next render of that page, or of it at another scale, draws again.
    const again = renderPage(doc, 3, 2, canvas);
    await settle();
    expect(draws).toHaveLength(2);
    draws[1].finish();
    await again.promise;
    expect(canvas.width).toBe(200);
  });

  it.each([
    ["its own draw", false],
    ["a draw ahead it took", true],
  ])("when cancelled, stops %s and leaves the canvas alone", async (_name, ahead) => {
    const { doc, draws } = fakeDocument();
    if (ahead) drawAhead(doc, 4, 1.6);
    const canvas = shown();
    const render = renderPage(doc, 4, 1.6, canvas);
    await settle();
    render.cancel();
    const failure = await render.promise.catch((error: unknown) => error);
    expect(isRenderCancel(failure)).toBe(true);
    expect(draws[0].cancelled).toBe(true);
    expect([canvas.width, blits.length]).toEqual([7, 0]);
  });

  it.each([
    ["its own draw", false],
    ["a draw ahead it took", true],
  ])("once finished, a cancel no longer reaches %s, whose canvas may be drawing the next page", async (_name, ahead) => {
    const { doc, draws } = fakeDocument();
    if (ahead) drawAhead(doc, 6, 1.6);
    const render = renderPage(doc, 6, 1.6, shown());
    await settle();
    draws[0].finish();
    await render.promise;
    // The next page is being drawn into the canvas the finished draw gave back.
    const next = renderPage(doc, 7, 1.6, shown());
    await settle();
    render.cancel();
    expect(draws.map((draw) => draw.cancelled)).toEqual([false, false]);
    draws[1].finish();
    await next.promise;
  });

  it("draws afresh when the draw ahead failed, and reports a failing draw of its own", async () => {
    const { doc, draws } = fakeDocument({ failFirst: true });
    drawAhead(doc, 5, 1.6);
    await settle();
    const canvas = shown();
    const render = renderPage(doc, 5, 1.6, canvas);
    await settle();
    expect(draws).toHaveLength(2);
    draws[1].fail();
    await expect(render.promise).rejects.toThrow("broken page");
    expect(canvas.width).toBe(7);
  });

  it("draws the next page of a size into the canvas the last one was copied from, and never resizes a canvas to its own size", async () => {
    const { doc, draws } = fakeDocument();
    const canvas = shown();
    const first = renderPage(doc, 1, 1.6, canvas);
    await settle();
    draws[0].finish();
    await first.promise;
    const resized = vi.spyOn(canvas, "width", "set");
    const second = renderPage(doc, 2, 1.6, canvas);
    await settle();
    draws[1].finish();
    await second.promise;
    expect(blits).toHaveLength(2);
    expect(blits[1]).toEqual({ source: (blits[0] as { source: unknown }).source, into: canvas });
    expect(resized).not.toHaveBeenCalled();
    expect([canvas.width, canvas.height]).toEqual([160, 80]);
    expect(draws.map((draw) => draw.clean)).toEqual([true, true]);
  });
});

describe("a page bigger than a screen can show", () => {
  it.each<[string, { width: number; height: number; ratio: number }, number]>([
    ["a full-HD screen", { width: 1920, height: 1080, ratio: 1 }, 1920],
    ["the same screen turned upright", { width: 1080, height: 1920, ratio: 1 }, 1920],
    ["a laptop screen at twice its pixels", { width: 1280, height: 800, ratio: 2 }, 2560],
    ["a large screen at twice its pixels", { width: 2560, height: 1440, ratio: 2 }, 4096],
    ["a 4K screen", { width: 3840, height: 2160, ratio: 1 }, 3840],
    ["a screen of fractional pixels", { width: 1366, height: 768, ratio: 1.25 }, 1707],
    ["a screen that tells no size", { width: 0, height: 0, ratio: 1 }, 4096],
  ])("on %s, no canvas side goes past the screen or 4096 px", (_what, screen, side) => {
    expect(canvasSide(screen)).toBe(side);
  });

  // Page sizes in points, the scales of the preview, the audience window and the replay, and
  // the longest side allowed.
  it.each<[string, number, number, number, number]>([
    ["a slide", 800, 450, 1.6, 1920],
    ["a wide slide filling the screen exactly", 960, 540, 2, 1920],
    ["a page whose last pixel is a fraction past the side", 1200.4, 675, 2, 2400],
    ["an upright page inside the longest side", 595, 842, 2, 1920],
    ["a square of 14400 pt in the preview", 14400, 14400, 1.6, 1920],
    ["the same in the audience window", 14400, 14400, 2, 1920],
    ["the same in the replay", 14400, 14400, 1.4, 1920],
    ["the same on a large screen", 14400, 14400, 2, 4096],
    ["a slide twice the screen at the audience's scale", 1280, 720, 2, 1920],
    ["a strip", 40000, 100, 1.6, 1920],
    ["a tall strip", 60, 30000, 1.4, 4096],
  ])("%s (%d × %d at %d, sides up to %d) keeps its scale when it fits, else takes the largest that does", (_what, width, height, scale, side) => {
    const fits = (s: number) => Math.floor(width * s) <= side && Math.floor(height * s) <= side;
    const chosen = fittingScale(width, height, scale, side);
    expect(fits(chosen)).toBe(true);
    if (fits(scale)) expect(chosen).toBe(scale);
    else expect(fits(chosen * 1.001)).toBe(false);
  });

  it("gives the canvas the huge page at the screen's size, whatever the view's scale", async () => {
    vi.spyOn(window.screen, "width", "get").mockReturnValue(1920);
    vi.spyOn(window.screen, "height", "get").mockReturnValue(1080);
    for (const scale of [1.6, 2, 1.4]) {
      const { doc, draws } = fakeDocument({ size: [14400, 14400] });
      const canvas = shown();
      const render = renderPage(doc, 1, scale, canvas);
      await settle();
      draws[0].finish();
      await render.promise;
      expect([canvas.width, canvas.height]).toEqual([1920, 1920]);
    }
  });
});
