// The data pdf.js reads besides the document: the predefined CMaps (packed), through which it
// reads CJK text set in fonts without a ToUnicode map or named only by a standard encoding, and
// the standard fonts it draws itself. The page may fetch nothing but its own embedded files, so
// both are bundled into the PDF chunk as text and decoded only when pdf.js asks for one.
import { cMaps, standardFonts } from "virtual:pdf-data";

function decode(packed: string): Uint8Array {
  const text = atob(packed);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// pdf.js constructs these with its options (unused: nothing is fetched) and asks them through
// its worker for one entry at a time.
export class BundledCMapReader {
  async fetch({ name }: { name: string }): Promise<{ cMapData: Uint8Array; isCompressed: boolean }> {
    const packed = cMaps.get(name);
    if (packed === undefined) throw new Error(`no predefined CMap ${name}`);
    return { cMapData: decode(packed), isCompressed: true };
  }
}

export class BundledStandardFonts {
  async fetch({ filename }: { filename: string }): Promise<Uint8Array> {
    const packed = standardFonts.get(filename);
    if (packed === undefined) throw new Error(`no standard font ${filename}`);
    return decode(packed);
  }
}
