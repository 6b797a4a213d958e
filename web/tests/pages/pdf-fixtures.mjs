// PDF decks written at test time: pages of text lines in a standard font, pages without text,
// optional bulky images, and (through qpdf) a password-protected copy.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const escape = (text) => text.replace(/[\\()]/g, (c) => `\\${c}`);

/**
 * `pages`: one entry per page, a list of text lines (an empty list draws a shape and no text).
 * `imageBytes`: size of an uncompressed grey image of its own drawn on every page, for a heavy deck.
 * `cjk`: the lines are set in a Chinese font the file names but does not embed, known only through
 * a predefined CMap (UniGB-UCS2-H) and without a ToUnicode map, as many Chinese decks are.
 */
export function makePdf(pages, { imageBytes = 0, cjk = false } = {}) {
  const { objects, add, page, finish } = deckBuilder();
  const font = cjk
    ? add(
        `<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [${objects.length + 2} 0 R] >>`,
      )
    : add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  if (cjk) {
    add(
      `<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /FontDescriptor ${objects.length + 2} 0 R /DW 1000 >>`,
    );
    add("<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>");
  }
  const shown = (line) => (cjk ? `<${Buffer.from(line, "utf16le").swap16().toString("hex")}>` : `(${escape(line)})`);
  const side = Math.max(1, Math.floor(Math.sqrt(imageBytes)));
  for (const [index, lines] of pages.entries()) {
    let image = 0;
    if (imageBytes > 0) {
      const pixels = Buffer.alloc(side * side);
      for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 131 + (i >> 9) * 17 + index * 7) & 0xff;
      image = add(stream(`/Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceGray /BitsPerComponent 8`, pixels));
    }
    let content = image ? "q 400 0 0 225 200 40 cm /Im0 Do Q\n" : "";
    if (lines.length === 0) content += "0.6 0.55 0.9 rg 80 80 640 290 re f\n";
    else
      content +=
        "BT /F1 28 Tf 60 380 Td " +
        lines.map((line, i) => `${i > 0 ? "0 -40 Td " : ""}${shown(line)} Tj`).join(" ") +
        " ET\n";
    const contents = add(stream("", content));
    const resources = `<< /Font << /F1 ${font} 0 R >>${image ? ` /XObject << /Im0 ${image} 0 R >>` : ""} >>`;
    page(resources, contents);
  }
  return finish();
}

export const stream = (dict, data) => {
  const bytes = typeof data === "string" ? Buffer.from(data, "latin1") : data;
  return Buffer.concat([Buffer.from(`<< ${dict} /Length ${bytes.length} >>\nstream\n`, "latin1"), bytes, Buffer.from("\nendstream", "latin1")]);
};

/**
 * Pages that paint red through a luminosity soft mask which is white on the left half and black
 * on the right: the left half shows red, the right half stays white. The second page's mask has
 * an inverting transfer function, so there the right half is red.
 */
export function softMaskPdf() {
  const { add, page, finish } = deckBuilder();
  const mask = add(
    stream(
      "/Type /XObject /Subtype /Form /BBox [0 0 800 450] /Group << /S /Transparency /CS /DeviceRGB >>",
      "1 g 0 0 400 450 re f 0 g 400 0 400 450 re f\n",
    ),
  );
  const invert = add("<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
  for (const transfer of ["", ` /TR ${invert} 0 R`]) {
    const state = `<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G ${mask} 0 R${transfer} >> >>`;
    const contents = add(stream("", "/GS1 gs 1 0 0 rg 0 0 800 450 re f\n"));
    const resources = `<< /ExtGState << /GS1 ${state} >> >>`;
    page(resources, contents);
  }
  return finish();
}

/**
 * Red drawn under an inverting transfer function, which should come out cyan: from the left, a
 * filled rectangle, a wide stroke, the stem of a large "I", a tiling pattern of azure cells and an
 * axial shading from red to blue clipped to a triangle whose edge crosses the middle at x = 720,
 * one a fifth of the page wide each, all across the middle. The
 * second page paints red through a luminosity mask of white at half opacity over no backdrop, so
 * the page shows red at half strength.
 */
export function transferPdf() {
  const { add, page, finish } = deckBuilder();
  const invert = add("<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>");
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  const cells = add(stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 /Resources << >>", "0 0.5 1 rg 0 0 20 20 re f\n"));
  const shading = add("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [660 0 780 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>");
  const drawn = [
    "/GS1 gs 1 0 0 rg 1 0 0 RG",
    "20 40 120 370 re f",
    "60 w 240 40 m 240 410 l S",
    "BT /F1 400 Tf 330 60 Td (I) Tj ET",
    "/Pattern cs /P1 scn 500 40 120 370 re f",
    "q 660 40 m 780 40 l 660 410 l h W n /Sh1 sh Q",
  ].join("\n");
  page(
    `<< /ExtGState << /GS1 << /Type /ExtGState /TR ${invert} 0 R >> >> /Font << /F1 ${font} 0 R >> /Pattern << /P1 ${cells} 0 R >> /Shading << /Sh1 ${shading} 0 R >> >>`,
    add(stream("", drawn + "\n")),
  );
  const mask = add(
    stream(
      "/Type /XObject /Subtype /Form /BBox [0 0 800 450] /Group << /S /Transparency /CS /DeviceRGB >> /Resources << /ExtGState << /Half << /ca 0.5 >> >> >>",
      "/Half gs 1 g 0 0 800 450 re f\n",
    ),
  );
  page(
    `<< /ExtGState << /GS1 << /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G ${mask} 0 R >> >> >> >>`,
    add(stream("", "/GS1 gs 1 0 0 rg 0 0 800 450 re f\n")),
  );
  return finish();
}

/**
 * A deck whose third page (or the pages `dotted`) draws its dotted bars as `dots` separate 7 × 7
 * images, each with a soft mask, as an office suite's export of a template does; the other pages are a title and a line of
 * text each. Every page has text, so its stored text can be checked.
 */
export function dottedBarsPdf({ pages = 5, dots = 1600, dotted = [2] } = {}) {
  const { add, page, finish } = deckBuilder();
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const side = 7;
  for (let index = 0; index < pages; index++) {
    let content = `BT /F1 28 Tf 60 380 Td (${escape(`Page ${index + 1}: dotted bars`)}) Tj 0 -40 Td (Quarterly review) Tj ET\n`;
    const images = [];
    if (dotted.includes(index)) {
      // Forty bars of forty dots, each dot a picture of its own.
      const perBar = 40;
      for (let i = 0; i < dots; i++) {
        const rgb = Buffer.alloc(side * side * 3);
        const alpha = Buffer.alloc(side * side);
        for (let p = 0; p < side * side; p++) {
          const x = p % side, y = Math.floor(p / side);
          rgb[p * 3] = (i * 37) & 0xff;
          rgb[p * 3 + 1] = (i * 11 + p) & 0xff;
          rgb[p * 3 + 2] = 160;
          alpha[p] = (x - 3) ** 2 + (y - 3) ** 2 <= 10 ? 255 : 0;
        }
        const mask = add(stream(`/Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceGray /BitsPerComponent 8`, alpha));
        images.push(
          add(stream(`/Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask ${mask} 0 R`, rgb)),
        );
        const x = 40 + (i % perBar) * 18, y = 20 + Math.floor(i / perBar) * 7.5;
        content += `q 5 0 0 5 ${x} ${y} cm /D${i} Do Q\n`;
      }
    }
    const contents = add(stream("", content));
    const xobjects = images.length ? ` /XObject << ${images.map((ref, i) => `/D${i} ${ref} 0 R`).join(" ")} >>` : "";
    page(`<< /Font << /F1 ${font} 0 R >>${xobjects} >>`, contents);
  }
  return finish();
}

/**
 * One square page `side` points wide: its left half red, its right half blue, a line of text
 * across both.
 */
export function bigPagePdf(side = 14400) {
  const { add, page, finish } = deckBuilder([side, side]);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const half = side / 2;
  const contents = add(
    stream("", `1 0 0 rg 0 0 ${half} ${side} re f 0 0 1 rg ${half} 0 ${half} ${side} re f 1 g BT /F1 ${side / 20} Tf ${side / 10} ${side / 10} Td (A page too big for a canvas) Tj ET\n`),
  );
  page(`<< /Font << /F1 ${font} 0 R >> >>`, contents);
  return finish();
}

// The objects of a deck of pages of one size (800 × 450 unless given): `add` numbers an object,
// `page` adds a page with its resources and content stream, `finish` writes the catalog, the page
// tree and the file.
export function deckBuilder([width, height] = [800, 450]) {
  const objects = [];
  const add = (body) => {
    objects.push(body);
    return objects.length;
  };
  const catalog = add(null);
  const tree = add(null);
  const kids = [];
  const page = (resources, contents) =>
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 ${width} ${height}] /Resources ${resources} /Contents ${contents} 0 R >>`));
  const finish = () => {
    objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
    objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
    return assemble(objects, catalog);
  };
  return { objects, add, page, finish };
}

function assemble(objects, catalog) {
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

/** The colours poppler draws at the given points (fractions of the width, at mid-height) of a page `width` pixels wide. */
export function popplerPixels(bytes, pageNumber, width, points) {
  const dir = mkdtempSync(join(tmpdir(), "zemta-pdf-"));
  try {
    writeFileSync(join(dir, "deck.pdf"), bytes);
    const page = String(pageNumber);
    execFileSync("pdftoppm", ["-f", page, "-l", page, "-scale-to-x", String(width), "-scale-to-y", "-1", "-singlefile", join(dir, "deck.pdf"), join(dir, "page")]);
    const image = readFileSync(join(dir, "page.ppm"));
    const [, w, h] = image.toString("latin1", 0, 32).split(/\s+/).map(Number);
    const start = image.indexOf("255\n") + 4;
    return points.map((x) => {
      const at = start + ((h >> 1) * w + Math.floor(w * x)) * 3;
      return [...image.subarray(at, at + 3)];
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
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
