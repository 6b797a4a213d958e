// Small files that make a PDF reader work without end: a content stream that inflates to 4 GiB
// (also with its filters written in ways a pattern over the bytes does not follow), a flat page tree of 100,000 pages, a form that draws itself.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { constants, deflateRawSync, deflateSync } from "node:zlib";

import { deckBuilder, stream } from "../../../web/tests/pages/pdf-fixtures.mjs";

// 4 GiB of NUL bytes (white space to a PDF lexer) as one zlib stream: one fully flushed block of
// 1 MiB of zeros repeated, self-contained and byte-aligned, so it is built without compressing
// 4 GiB. A FlateDecode layer over it squeezes its repeats to a few KB.
function zerosInflating() {
  const block = deflateRawSync(Buffer.alloc(1 << 20), { level: 9, finishFlush: constants.Z_FULL_FLUSH });
  const repeats = 4096;
  const adler = Buffer.alloc(4);
  adler.writeUInt32BE((((((1 << 20) * repeats) % 65521) << 16) | 1) >>> 0);
  return Buffer.concat([Buffer.from([0x78, 0xda]), ...Array(repeats).fill(block), Buffer.from([0x03, 0x00]), adler]);
}

// A one-page deck whose content stream is `data` under `filter`; `before` adds objects first
// and gives what the filter may name of them.
function contentBomb(filter, data, before = () => ({})) {
  const { add, page, finish } = deckBuilder();
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const named = before(add);
  const contents = add(stream(typeof filter === "function" ? filter(named) : filter, data));
  page(`<< /Font << /F1 ${font} 0 R >> >>`, contents);
  return finish();
}

// Two FlateDecode layers over 4 GiB of NUL bytes.
export function inflateBomb() {
  return contentBomb("/Filter [/FlateDecode /FlateDecode]", deflateSync(zerosInflating(), { level: 9 }));
}

// The deck rewritten by qpdf with `args`, its stream data kept as they are (never decoded).
function rewritten(bytes, args) {
  const dir = mkdtempSync(join(tmpdir(), "zemta-pdf-"));
  try {
    writeFileSync(join(dir, "in.pdf"), bytes);
    execFileSync("qpdf", ["--decode-level=none", "--stream-data=preserve", ...args, join(dir, "in.pdf"), join(dir, "out.pdf")]);
    return readFileSync(join(dir, "out.pdf"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Decks of 10–30 KB whose one stream decodes to 4 GiB, each with its filters written in a way a
// pattern over the bytes does not follow.
export function hiddenBombs() {
  const twice = deflateSync(zerosInflating(), { level: 9 });
  // Run-length data for 4 GiB of zeros: 128 zeros per two bytes.
  const runs = Buffer.alloc(1 << 26).fill(Buffer.from([129, 0]));
  const picture = () => {
    const { add, page, finish } = deckBuilder();
    const image = add(stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /FlateDecode /DCTDecode]", twice));
    page(`<< /XObject << /Im0 ${image} 0 R >> >>`, add(stream("", "q 400 0 0 225 200 40 cm /Im0 Do Q")));
    return finish();
  };
  return [
    ["indirect-filter.pdf", contentBomb(({ filters }) => `/Filter ${filters} 0 R`, twice, (add) => ({ filters: add("[/FlateDecode /FlateDecode]") }))],
    ["hex-first.pdf", contentBomb("/Filter [/ASCIIHexDecode /FlateDecode /FlateDecode]", Buffer.from(twice.toString("hex") + ">", "latin1"))],
    ["escaped-name.pdf", contentBomb("/Filter [/Fl#61teDecode /FlateDecode]", twice)],
    ["far-filter.pdf", contentBomb(`/Filter [/FlateDecode /FlateDecode] /Padding (${"x".repeat(8192)})`, twice)],
    ["run-length.pdf", contentBomb("/Filter [/FlateDecode /FlateDecode /RunLengthDecode]", deflateSync(deflateSync(runs, { level: 9 }), { level: 9 }))],
    ["picture-codec.pdf", picture()],
    ["encrypted.pdf", rewritten(inflateBomb(), ["--encrypt", "", "owner", "256", "--"])],
    ["object-streams.pdf", rewritten(inflateBomb(), ["--object-streams=generate"])],
  ];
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
