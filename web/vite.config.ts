import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The native program embeds exactly what lands in dist/: the page shell, the artwork and eight
// assets. Every module is assigned to one of the named chunks below, so the set never changes.
function chunkFor(id: string): string | undefined {
  const path = id.replace(/\\/g, "/");
  if (path.includes(pdfDataId)) return "pdf";
  if (path.includes("/node_modules/")) {
    if (/\/node_modules\/react-dom\/(server|cjs\/react-dom-server)/.test(path)) return "slide-html";
    if (path.includes("/node_modules/pdfjs-dist/")) return "pdf";
    if (path.includes("/node_modules/zod/")) return "validation";
    if (/\/node_modules\/(react|react-dom|scheduler|lucide-react|clsx|class-variance-authority|tailwind-merge)\//.test(path))
      return "vendor";
    return "primitives";
  }
  if (path.includes("/src/shell/")) return "vendor";
  return undefined;
}

// pdf.js's predefined CMaps and the standard fonts it asks for, as a module of the PDF chunk: the
// page fetches nothing beyond the embedded files. Only Symbol and ZapfDingbats are asked for
// while pdf.js draws the other standard fonts with the system's (its default in a browser).
const pdfDataId = "virtual:pdf-data";
const pdfStandardFonts = ["FoxitSymbol.pfb", "FoxitDingbats.pfb"];

function pdfData(): Plugin {
  const root = dirname(createRequire(import.meta.url).resolve("pdfjs-dist/package.json"));
  const entries = (folder: string, names: string[], key: (name: string) => string) =>
    names.map((name) => [key(name), readFileSync(join(root, folder, name)).toString("base64")]);
  return {
    name: "zemta-pdf-data",
    resolveId: (id) => (id === pdfDataId ? `\0${pdfDataId}` : undefined),
    load(id) {
      if (id !== `\0${pdfDataId}`) return undefined;
      const cMapFiles = readdirSync(join(root, "cmaps")).filter((name) => name.endsWith(".bcmap")).sort();
      const cMaps = entries("cmaps", cMapFiles, (name) => name.slice(0, -".bcmap".length));
      const fonts = entries("standard_fonts", pdfStandardFonts, (name) => name);
      return (
        `export const cMaps = new Map(${JSON.stringify(cMaps)});\n` +
        `export const standardFonts = new Map(${JSON.stringify(fonts)});\n`
      );
    },
  };
}

// The page shell preloads the chunks in a fixed order: UI library, validation, primitives,
// static markup, PDF.
const preloadOrder = ["vendor", "validation", "primitives", "slide-html", "pdf"];

function orderedPreloads(): Plugin {
  return {
    name: "zemta-ordered-preloads",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const preload = /^[ \t]*<link rel="modulepreload"[^>]*>\n/gm;
        const links = html.match(preload) ?? [];
        const rank = (link: string) => preloadOrder.findIndex((name) => link.includes(`/assets/${name}-`));
        if (links.length !== preloadOrder.length || links.some((link) => rank(link) < 0))
          throw new Error(`unexpected module preloads:\n${links.join("")}`);
        const sorted = [...links].sort((a, b) => rank(a) - rank(b));
        let index = 0;
        return html.replace(preload, () => sorted[index++]);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), orderedPreloads(), pdfData()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      // Hashes of letters and digits only: one never starts with "-", so a file's name reads as
      // its chunk's name, a dash and the hash.
      output: { manualChunks: chunkFor, hashCharacters: "base36" },
      // A dependency's misplaced pure-annotation comments are dropped harmlessly; say nothing.
      onwarn(warning, warn) {
        if (warning.code === "INVALID_ANNOTATION" && warning.id?.includes("/node_modules/")) return;
        warn(warning);
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    env: { TZ: "Asia/Shanghai" },
    // The property tests run thousands of cases; on a machine busy with builds they can take
    // longer than the default 5 s without anything being wrong.
    testTimeout: 30000,
  },
});
