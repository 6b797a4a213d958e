// PDF decks written at test time: pages of text lines in a standard font, pages without text,
// optional bulky images, and (through qpdf) a password-protected copy.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const escape = (text) => text.replace(/[\\()]/g, (c) => `\\${c}`);

/**
 * `pages`: one entry per page, a list of text lines (an empty list draws a shape and no text).
 * `imageBytes`: size of an uncompressed grey image drawn on every page, to make a heavy deck.
 */
export function makePdf(pages, { imageBytes = 0 } = {}) {
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const stream = (dict, data) => {
    const bytes = typeof data === "string" ? Buffer.from(data, "latin1") : data;
    return Buffer.concat([Buffer.from(`<< ${dict} /Length ${bytes.length} >>\nstream\n`, "latin1"), bytes, Buffer.from("\nendstream", "latin1")]);
  };
  const catalog = add(null);
  const tree = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  let image = 0;
  if (imageBytes > 0) {
    const side = Math.max(1, Math.floor(Math.sqrt(imageBytes)));
    const pixels = Buffer.alloc(side * side);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 131 + (i >> 9) * 17) & 0xff;
    image = add(stream(`/Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceGray /BitsPerComponent 8`, pixels));
  }
  const kids = [];
  for (const lines of pages) {
    let content = image ? "q 400 0 0 225 200 40 cm /Im0 Do Q\n" : "";
    if (lines.length === 0) content += "0.6 0.55 0.9 rg 80 80 640 290 re f\n";
    else
      content +=
        "BT /F1 28 Tf 60 380 Td " +
        lines.map((line, i) => `${i > 0 ? "0 -40 Td " : ""}(${escape(line)}) Tj`).join(" ") +
        " ET\n";
    const contents = add(stream("", content));
    const resources = `<< /Font << /F1 ${font} 0 R >>${image ? ` /XObject << /Im0 ${image} 0 R >>` : ""} >>`;
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 800 450] /Resources ${resources} /Contents ${contents} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;

  const parts = [Buffer.from("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "latin1")];
  let offset = parts[0].length;
  const offsets = [];
  objects.forEach((body, index) => {
    const chunk = Buffer.concat([
      Buffer.from(`${index + 1} 0 obj\n`, "latin1"),
      typeof body === "string" ? Buffer.from(body, "latin1") : body,
      Buffer.from("\nendobj\n", "latin1"),
    ]);
    offsets.push(offset);
    offset += chunk.length;
    parts.push(chunk);
  });
  const xref =
    `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` +
    offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("") +
    `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${offset}\n%%EOF\n`;
  parts.push(Buffer.from(xref, "latin1"));
  return Buffer.concat(parts);
}

/** The same deck behind a user password, encrypted by qpdf. */
export function encryptPdf(bytes, password = "secret") {
  const dir = mkdtempSync(join(tmpdir(), "zemta-pdf-"));
  try {
    writeFileSync(join(dir, "plain.pdf"), bytes);
    execFileSync("qpdf", ["--encrypt", password, password, "256", "--", join(dir, "plain.pdf"), join(dir, "locked.pdf")]);
    return readFileSync(join(dir, "locked.pdf"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** A text deck of `count` pages, each with a heading and two lines of body text. */
export function textDeck(count) {
  return makePdf(
    Array.from({ length: count }, (_, i) => [`Chapter ${i + 1}: measured results`, `Body line one of page ${i + 1}`, "Body line two"]),
  );
}
