import { describe, expect, it } from "vitest";
import { joinTextItems } from "../../src/lib/pdf/page-text";

// A text item as pdf.js gives it: its text, where its line starts (font size `size` at x, y),
// how wide it runs, and whether it ends its line.
const at = (str: string, x: number, y: number, width: number, { size = 10, eol = false } = {}) => ({
  str,
  dir: "ltr",
  transform: [size, 0, 0, size, x, y],
  width,
  height: size,
  fontName: "g_d0_f1",
  hasEOL: eol,
});
// Glyphs set one by one from x onwards (or backwards, right to left), each `width` wide, with
// a gap of `gap` before every glyph a space stood for.
const glyphs = (text: string, x: number, y: number, { width = 10, gap = 3, rtl = false } = {}) => {
  const out = [];
  for (const glyph of text) {
    if (glyph === " ") {
      x += rtl ? -gap : gap;
      continue;
    }
    out.push(at(glyph, rtl ? x - width : x, y, width));
    x += rtl ? -width : width;
  }
  return out;
};
const space = (x: number, y: number) => at(" ", x, y, 3);
const lineEnd = (x: number, y: number) => ({ ...at("", x, y, 0), hasEOL: true });

describe("a page's text joined as the page lays it out", () => {
  it.each<[string, object[], string]>([
    ["Hangul set glyph by glyph", glyphs("나눔글꼴을", 72, 700), "나눔글꼴을"],
    ["kanji of subfonts switched every few glyphs", [at("日本", 72, 700, 20), at("語", 92, 700, 10), at("の", 102, 700, 10)], "日本語の"],
    [
      "Arabic set right to left glyph by glyph, gaps between words",
      glyphs("فقرة عربية محاذاة", 500, 600, { rtl: true }),
      "فقرة عربية محاذاة",
    ],
    // The LaTeX logo: a small raised A kerned back into the L, the T kerned back into the A.
    ["letters kerned back into the one before", [at("pdfL", 72, 700, 22), at("A", 90.5, 702, 5, { size: 7 }), at("TEX", 94, 700, 18)], "pdfLATEX"],
    [
      "white-space items and spaces inside items, in runs",
      [at("Asymptote", 0, 700, 50), space(50, 700), at("范例教程", 53, 700, 40), space(93, 700), space(96, 700), at("刘海洋  ", 99, 700, 30)],
      "Asymptote 范例教程 刘海洋",
    ],
    [
      "line ends, marked on an item and as an empty item",
      [at("Nanum Font Sampler", 72, 760, 90, { eol: true }), at("NanumMyeongjo:", 72, 740, 70), lineEnd(142, 740), at("나눔", 72, 720, 20)],
      "Nanum Font Sampler NanumMyeongjo: 나눔",
    ],
    [
      "a jump back along the line to text wholly before it (another column)",
      [at("right column", 300, 500, 60), at("left", 72, 500, 20)],
      "right column left",
    ],
    ["another line that pdf.js did not mark", [at("\\end{RTL}", 95, 631, 44), at("ف", 465, 598, 3, { size: 13 })], "\\end{RTL} ف"],
    [
      "items without text, place or upright line",
      [
        { type: "beginMarkedContent", id: "m1" },
        { str: "no", hasEOL: false },
        { str: "place", hasEOL: false },
        { ...at("turned", 500, 500, 30), transform: [0, 10, -10, 0, 500, 500] },
        { ...at("back", 100, 100, 20), transform: [0, 10, -10, 0, 100, 100] },
        { type: "endMarkedContent" },
      ],
      "noplaceturnedback",
    ],
    ["a page of white space only", [space(0, 0), lineEnd(0, 0), at("\u3000", 0, 0, 10)], ""],
  ])("%s", (_what, items, text) => {
    expect(joinTextItems(items)).toBe(text);
  });
});
