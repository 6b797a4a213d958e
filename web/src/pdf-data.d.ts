// Built by the pdf-data plugin of vite.config.ts from pdfjs-dist's data files, base64 by name.
declare module "virtual:pdf-data" {
  export const cMaps: ReadonlyMap<string, string>;
  export const standardFonts: ReadonlyMap<string, string>;
}
