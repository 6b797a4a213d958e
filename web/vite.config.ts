import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The native program embeds exactly what lands in dist/: the page shell, the artwork and eight
// assets. Every module is assigned to one of the named chunks below, so the set never changes.
function chunkFor(id: string): string | undefined {
  const path = id.replace(/\\/g, "/");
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

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: { manualChunks: chunkFor },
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
  },
});
