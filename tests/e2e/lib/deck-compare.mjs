import { inflateSync } from "node:zlib";

// Comparing what the program drew and read of a deck with poppler's rendering and text: the mean
// colour of each tile of a grid, and how much of a page's CJK characters and words a text holds.

// Mean colour of each tile of a `cols` × `rows` grid over RGBA pixels, composited over white (a
// pixel left transparent shows the page's white), as [r, g, b, r, g, b, ...] in row order.
// Self-contained: the tests run its source inside the page, next to the canvas.
export function tileMeans(rgba, width, height, cols, rows) {
  const out = new Array(cols * rows * 3).fill(0);
  for (let ty = 0; ty < rows; ty++) {
    const y0 = Math.floor((ty * height) / rows);
    const y1 = Math.floor(((ty + 1) * height) / rows);
    for (let tx = 0; tx < cols; tx++) {
      const x0 = Math.floor((tx * width) / cols);
      const x1 = Math.floor(((tx + 1) * width) / cols);
      let r = 0;
      let g = 0;
      let b = 0;
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const i = (y * width + x) * 4;
          const a = rgba[i + 3] / 255;
          r += rgba[i] * a + 255 * (1 - a);
          g += rgba[i + 1] * a + 255 * (1 - a);
          b += rgba[i + 2] * a + 255 * (1 - a);
        }
      }
      const n = Math.max(1, (x1 - x0) * (y1 - y0));
      const o = (ty * cols + tx) * 3;
      out[o] = r / n;
      out[o + 1] = g / n;
      out[o + 2] = b / n;
    }
  }
  return out;
}

// A binary PPM (P6, 8 bits), as pdftoppm writes it, as RGBA pixels.
export function parsePpm(bytes) {
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(bytes[at]))) at++;
    if (bytes[at] === 0x23) {
      while (bytes[at] !== 0x0a) at++;
      continue;
    }
    const start = at;
    while (!/\s/.test(String.fromCharCode(bytes[at]))) at++;
    fields.push(Buffer.from(bytes.subarray(start, at)).toString("latin1"));
  }
  at++;
  const [magic, width, height, max] = [fields[0], Number(fields[1]), Number(fields[2]), Number(fields[3])];
  if (magic !== "P6" || max !== 255) throw new Error(`not an 8-bit P6 image: ${fields.join(" ")}`);
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    rgba[p * 4] = bytes[at + p * 3];
    rgba[p * 4 + 1] = bytes[at + p * 3 + 1];
    rgba[p * 4 + 2] = bytes[at + p * 3 + 2];
    rgba[p * 4 + 3] = 255;
  }
  return { width, height, rgba };
}

// An 8-bit, non-interlaced PNG of grey, RGB or RGBA pixels (as pdftocairo writes them), as RGBA
// pixels.
export function parsePng(bytes) {
  const buffer = Buffer.from(bytes);
  if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  for (let at = 8; at < buffer.length; ) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
      const [depth, colour, interlace] = [body[8], body[9], body[12]];
      channels = { 0: 1, 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace) throw new Error(`unsupported PNG: depth ${depth}, colour ${colour}`);
    } else if (type === "IDAT") data.push(body);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      rows[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    const from = p * channels;
    if (channels === 1) rgba.fill(rows[from], p * 4, p * 4 + 3);
    else rgba.set(rows.subarray(from, from + 3), p * 4);
    rgba[p * 4 + 3] = channels === 4 ? rows[from + 3] : 255;
  }
  return { width, height, rgba };
}

// How far a tile grid lies from its references, each a faithful renderer's grid of the same
// page: every tile is held against the reference that comes closest to it there, since faithful
// renderers part ways where a page leaves them a choice (how a tiny picture is scaled up, how a
// glyph is hinted), and a drawing that agrees with one of them tile by tile is faithful. Gives
// the largest difference of one channel of one tile from its closest reference (with that tile's
// column and row), and the largest difference of one channel's mean over the page from the
// closest references' mean.
export function tileDifference(drawn, references, cols) {
  let worst = 0;
  let worstTile = 0;
  const sums = [0, 0, 0];
  const tiles = drawn.length / 3;
  for (let tile = 0; tile < tiles; tile++) {
    let closest = references[0];
    let distance = Infinity;
    for (const reference of references) {
      let far = 0;
      for (let c = 0; c < 3; c++) far = Math.max(far, Math.abs(drawn[tile * 3 + c] - reference[tile * 3 + c]));
      if (far < distance) [closest, distance] = [reference, far];
    }
    for (let c = 0; c < 3; c++) sums[c] += drawn[tile * 3 + c] - closest[tile * 3 + c];
    if (distance > worst) [worst, worstTile] = [distance, tile];
  }
  return {
    worst,
    at: { col: worstTile % cols, row: Math.floor(worstTile / cols) },
    mean: Math.max(...sums.map((s) => Math.abs(s / tiles))),
  };
}

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;

function counts(items) {
  const map = new Map();
  for (const item of items) map.set(item, (map.get(item) ?? 0) + 1);
  return map;
}

// The share of `wanted`'s items (with repeats) that `have` holds as often; 1 when none are wanted.
function coverage(wanted, have) {
  const need = counts(wanted);
  const got = counts(have);
  let total = 0;
  let found = 0;
  for (const [item, n] of need) {
    total += n;
    found += Math.min(n, got.get(item) ?? 0);
  }
  return { share: total === 0 ? 1 : found / total, total, missing: [...need].filter(([item, n]) => (got.get(item) ?? 0) < n).map(([item]) => item) };
}

// Ligatures and full-width forms are read alike (NFKC) by both sides.
const normal = (text) => text.normalize("NFKC");

export const cjkCharacters = (text) => normal(text).match(CJK) ?? [];

// Words of letters and digits outside the CJK scripts.
export const words = (text) => normal(text).replace(CJK, " ").match(/[\p{L}\p{N}]+/gu) ?? [];

export const cjkCoverage = (reference, text) => coverage(cjkCharacters(reference), cjkCharacters(text));

// Words are looked for in the text with its white space taken out: a word whose letters the PDF
// places one by one (the TeX logo) comes out of pdf.js spaced, as separate text items.
export function wordCoverage(reference, text) {
  const compact = normal(text).replace(/\s+/gu, "");
  const have = [];
  for (const [word] of counts(words(reference))) {
    for (let at = compact.indexOf(word); at >= 0; at = compact.indexOf(word, at + word.length)) have.push(word);
  }
  return coverage(words(reference), have);
}
