import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import { BundledCMapReader, BundledStandardFonts } from "../../src/lib/pdf/data";

const root = dirname(createRequire(import.meta.url).resolve("pdfjs-dist/package.json"));

describe("the bundled pdf.js data", () => {
  it("serves every predefined CMap of the library, packed and byte for byte", async () => {
    const reader = new BundledCMapReader();
    const names = readdirSync(join(root, "cmaps")).filter((name) => name.endsWith(".bcmap"));
    expect(names).toEqual(expect.arrayContaining(["Adobe-GB1-UCS2.bcmap", "UniGB-UCS2-H.bcmap", "Adobe-Japan1-UCS2.bcmap"]));
    for (const name of names) {
      const served = await reader.fetch({ name: name.slice(0, -".bcmap".length) });
      expect(served.isCompressed).toBe(true);
      expect(Buffer.from(served.cMapData).equals(readFileSync(join(root, "cmaps", name)))).toBe(true);
    }
  });

  it("serves the standard fonts pdf.js draws itself, and refuses names it does not hold", async () => {
    const fonts = new BundledStandardFonts();
    for (const filename of ["FoxitSymbol.pfb", "FoxitDingbats.pfb"])
      expect(Buffer.from(await fonts.fetch({ filename })).equals(readFileSync(join(root, "standard_fonts", filename)))).toBe(true);
    await expect(fonts.fetch({ filename: "../package.json" })).rejects.toThrow();
    await expect(new BundledCMapReader().fetch({ name: "No-Such-H" })).rejects.toThrow();
  });
});
