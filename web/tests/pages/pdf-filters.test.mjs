// The pixel filters on their own, in a page whose canvas has no `filter`.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, it } from "node:test";
import { transformWithEsbuild } from "vite";
import { launch } from "./harness.mjs";

let browser;
let page;

before(async () => {
  browser = await launch();
  page = await browser.context.newPage();
  await page.addInitScript(() => delete CanvasRenderingContext2D.prototype.filter);
  await page.goto("about:blank");
  const source = await readFile(new URL("../../src/lib/pdf/filters.ts", import.meta.url), "utf8");
  const { code } = await transformWithEsbuild(source, "pdf-filters.ts", { format: "esm" });
  const url = `data:text/javascript;base64,${Buffer.from(code).toString("base64")}`;
  await page.evaluate(async (url) => (window.filters = await import(url)), url);
});

after(async () => {
  await browser?.close();
});

describe("pixel filters", () => {
  it("start again from no filter and no saved filters when the canvas is reset, as the engine's own state does", async () => {
    const got = await page.evaluate(() => {
      const { PixelFilterCanvases, PixelFilters } = window.filters;
      const canvases = new PixelFilterCanvases();
      const invert = new PixelFilters().addFilter([Array.from({ length: 256 }, (_, i) => 255 - i)]);
      const resets = {
        "the context's reset": (entry) => entry.context.reset(),
        "a new width": (entry) => (entry.canvas.width = entry.canvas.width),
        "the canvas factory's reset": (entry) => canvases.reset(entry, 2, 2),
      };
      return Object.entries(resets).map(([how, reset]) => {
        const entry = canvases.create(2, 2);
        const { context } = entry;
        context.save();
        context.filter = invert;
        context.save();
        reset(entry);
        const afterReset = context.filter;
        context.fillStyle = "#ff0000";
        context.fillRect(0, 0, 2, 2);
        const drawn = [...context.getImageData(0, 0, 1, 1).data];
        context.filter = invert;
        context.restore();
        return [how, afterReset, drawn, context.filter === invert];
      });
    });
    for (const [how, filter, drawn, kept] of got) {
      assert.equal(filter, "none", how);
      assert.deepEqual(drawn, [255, 0, 0, 255], how);
      assert.ok(kept, `${how}: a restore with nothing saved since keeps the filter`);
    }
  });
});
