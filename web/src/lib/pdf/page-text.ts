// A page's text as the page lays it out, from pdf.js's text items, and the slide it becomes.
//
// pdf.js already reads the page's geometry: it puts an item of white space where it sees a gap
// and marks the last item of a line with `hasEOL`, so items that follow each other on a line
// meet without anything between them (a deck that sets its glyphs one by one, or changes fonts
// every few glyphs, gives an item a glyph). The one gap it does not mark is one it meets going
// backwards on a line, which is every gap of a line set right to left glyph by glyph: that one
// is measured here from the items' places.
import type { Slide } from "../document/schema";
import { trimText } from "../text";

interface Placed {
  x: number;
  y: number;
  width: number;
  size: number;
}

// Below a tenth of the font size a step between two glyphs is kerning, not a space (pdf.js's
// own least space is 0.102 of it).
const spaceShare = 0.1;

// Where an upright item of a horizontal line sits, in page units; null for any other.
function placeOf(item: object): Placed | null {
  if (!("transform" in item) || !Array.isArray(item.transform) || item.transform.length !== 6) return null;
  const [a, b, c, d, x, y] = item.transform as unknown[];
  const width = "width" in item ? item.width : undefined;
  if (![a, b, c, d, x, y, width].every((v) => typeof v === "number" && Number.isFinite(v))) return null;
  const [sx, skew1, skew2, sy] = [a, b, c, d] as number[];
  if (sx <= 0 || sy <= 0 || Math.abs(skew1) > sx * 1e-3 || Math.abs(skew2) > sy * 1e-3) return null;
  return { x: x as number, y: y as number, width: Math.abs(width as number), size: sy };
}

// Whether a space stands between `before` and the item after it on the same line.
function spaceBetween(before: Placed, after: Placed): boolean {
  const size = Math.max(before.size, after.size);
  const tolerance = spaceShare * size;
  // Another line that pdf.js took for the same one (the font changed with the line).
  if (Math.abs(after.y - before.y) > size) return true;
  // Onwards (or in place): pdf.js has put the space there if there was one.
  if (after.x >= before.x + before.width - tolerance) return false;
  // Wholly before it, set right to left: a space where they do not meet.
  if (after.x + after.width <= before.x + tolerance) return before.x - (after.x + after.width) > tolerance;
  // Over it: a glyph kerned back into the one before (the TeX logos), an accent.
  return false;
}

export function joinTextItems(items: readonly object[]): string {
  let text = "";
  let last: Placed | null = null;
  for (const item of items) {
    // Marked-content items carry no text.
    if (!("str" in item) || typeof item.str !== "string") continue;
    const lineEnd = "hasEOL" in item && item.hasEOL === true;
    if (item.str.trim() === "") {
      if (item.str !== "" || lineEnd) {
        text += " ";
        last = null;
      }
      continue;
    }
    const place = placeOf(item);
    if (last && place && spaceBetween(last, place)) text += " ";
    text += item.str;
    if (lineEnd) text += " ";
    last = lineEnd ? null : place;
  }
  return text.replace(/\s+/gu, " ").trim();
}

export function slideFromPageText(text: string, pageNumber: number): Slide {
  const title = trimText(text).slice(0, 45);
  return { title: title === "" ? `第 ${pageNumber} 页` : title, script: "", sourceText: text };
}
