// Small files that make a PDF reader work without end: a content stream that inflates to 4 GiB,
// a flat page tree of 100,000 pages, a form that draws itself.
import { constants, deflateRawSync, deflateSync } from "node:zlib";

import { deckBuilder, stream } from "../../../web/tests/pages/pdf-fixtures.mjs";

// Two FlateDecode layers over 4 GiB of NUL bytes (white space to a PDF lexer). The inner layer
// is one fully flushed block of 1 MiB of zeros repeated: self-contained and byte-aligned, so it
// is built without compressing 4 GiB, and the outer layer squeezes its repeats to a few KB.
export function inflateBomb() {
  const block = deflateRawSync(Buffer.alloc(1 << 20), { level: 9, finishFlush: constants.Z_FULL_FLUSH });
  const repeats = 4096;
  const adler = Buffer.alloc(4);
  adler.writeUInt32BE((((((1 << 20) * repeats) % 65521) << 16) | 1) >>> 0);
  const inner = Buffer.concat([Buffer.from([0x78, 0xda]), ...Array(repeats).fill(block), Buffer.from([0x03, 0x00]), adler]);
  const { add, page, finish } = deckBuilder();
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const contents = add(stream("/Filter [/FlateDecode /FlateDecode]", deflateSync(inner, { level: 9 })));
  page(`<< /Font << /F1 ${font} 0 R >> >>`, contents);
  return finish();
}

// Written as one string: the deck builder's buffer per object is slow at this count.
export function flatPageTree(count = 100000) {
  const bodies = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${Array.from({ length: count }, (_, i) => `${i + 4} 0 R`).join(" ")}] /Count ${count} >>`,
    "<< /Length 12 >>\nstream\n0 0 1 1 re f\nendstream",
  ];
  for (let i = 0; i < count; i++) bodies.push("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 8 4.5] /Contents 3 0 R >>");
  const parts = ["%PDF-1.7\n"];
  const offsets = [];
  let offset = parts[0].length;
  bodies.forEach((body, index) => {
    const part = `${index + 1} 0 obj\n${body}\nendobj\n`;
    offsets.push(offset);
    offset += part.length;
    parts.push(part);
  });
  parts.push(
    `xref\n0 ${bodies.length + 1}\n0000000000 65535 f \n`,
    offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join(""),
    `trailer\n<< /Size ${bodies.length + 1} /Root 1 0 R >>\nstartxref\n${offset}\n%%EOF\n`,
  );
  return Buffer.from(parts.join(""), "latin1");
}

// Its text sets a font, which pdf.js loads before it goes on: each next drawing of the form
// waits for that, so the nesting never overflows the stack and just goes on.
export function selfDrawingForm() {
  const { objects, add, page, finish } = deckBuilder();
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const form = objects.length + 1;
  const resources = `<< /Font << /F1 ${font} 0 R >> /XObject << /X ${form} 0 R >> >>`;
  add(stream(`/Type /XObject /Subtype /Form /BBox [0 0 800 450] /Resources ${resources}`, "BT /F1 12 Tf 10 10 Td (again) Tj ET /X Do"));
  page(resources, add(stream("", "/X Do")));
  return finish();
}
