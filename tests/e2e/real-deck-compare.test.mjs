// The comparisons of the real-deck tests (lib/deck-compare.mjs) against poppler's own pictures
// of a real deck: another faithful rendering passes, the faults seen in decks fail, and a page on
// which poppler's two renderers part ways passes as either draws it; and the text coverage of CJK
// characters and words.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, test } from "node:test";

import { dottedBarsPdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { cjkCoverage, parsePng, tileDifference, tileMeans, wordCoverage } from "./lib/deck-compare.mjs";
import { cairoPng, corpus, decksDir, fetchDecks, grid, limits, popplerPicture } from "./lib/real-decks.mjs";

before(() => fetchDecks());

test("the picture comparison passes another faithful rendering and fails the faults seen in decks", () => {
  const path = join(decksDir, corpus.find((file) => file.startsWith("beamer")));
  const [width, height] = [580, 435];
  const index = 3; // block titles with shadows
  const tiles = ({ rgba, width: w, height: h }) => tileMeans(rgba, w, h, grid.cols, grid.rows);
  const reference = [popplerPicture(path, index, width, height), parsePng(cairoPng(path, index, width, height))].map(tiles);
  const edit = (change) => {
    const picture = popplerPicture(path, index, width, height);
    change(picture.rgba, picture);
    return picture;
  };
  const cases = [
    ["drawn without anti-aliasing", popplerPicture(path, index, width, height, ["-aa", "no", "-aaVector", "no"]), true],
    ["drawn a pixel larger", popplerPicture(path, index, width + 1, height + 1), true],
    ["without its glyphs", popplerPicture(path, index, width, height, ["-freetype", "no"]), false],
    [
      "with its blue bars and grey shadows black",
      edit((rgba) => {
        for (let i = 0; i < rgba.length; i += 4) {
          const [r, g, b] = [rgba[i], rgba[i + 1], rgba[i + 2]];
          if (b > r + 60 || (r === g && g === b && r > 60 && r < 230)) rgba.fill(0, i, i + 3);
        }
      }),
      false,
    ],
    [
      "upside down at half size in the top-left corner",
      edit((rgba, { width: w, height: h }) => {
        const source = Uint8ClampedArray.from(rgba);
        rgba.fill(255);
        for (let y = 0; y < h / 2; y++)
          for (let x = 0; x < w / 2; x++) {
            const from = ((h - 1 - 2 * y) * w + (w - 1 - 2 * x)) * 4;
            rgba.set(source.subarray(from, from + 4), (y * w + x) * 4);
          }
      }),
      false,
    ],
  ];
  for (const [what, picture, faithful] of cases) {
    const { worst, mean } = tileDifference(tiles(picture), reference, grid.cols);
    assert.equal(worst <= limits.tile && mean <= limits.mean, faithful, `${what}: worst tile ${worst.toFixed(1)}, mean ${mean.toFixed(1)}`);
  }
});

test("the text comparison counts every CJK character and word, however the letters are spaced", () => {
  const cases = [
    ["萧山 Beamer 主题 林莲枝", "萧山 Beamer 主题 林莲枝 2018", { cjk: 1, words: 1 }],
    ["萧山 Beamer 主题", "Beamer pgfornament-han", { cjk: 0, words: 1 }],
    ["山山水", "山水", { cjk: 2 / 3, words: 1 }],
    ["LATEX Studio ﬁle", "L A T E X Studio file", { cjk: 1, words: 1 }],
    ["On the Complexity of SNP Block", "On the Complexity", { cjk: 1, words: 3 / 6 }],
  ];
  for (const [reference, text, expected] of cases) {
    assert.equal(cjkCoverage(reference, text).share, expected.cjk, `CJK of ${reference} in ${text}`);
    assert.equal(wordCoverage(reference, text).share, expected.words, `words of ${reference} in ${text}`);
  }
});

test("a page on which poppler's renderers part ways passes as either of them draws it, at every canvas size", () => {
  // Pictures of 7 × 7 px scaled up: Splash spreads their soft masks' edges, Cairo does not.
  const folder = mkdtempSync(join(tmpdir(), "zemta-dotted-"));
  try {
    const path = join(folder, "dotted-bars.pdf");
    writeFileSync(path, dottedBarsPdf());
    const tiles = ({ rgba, width: w, height: h }) => tileMeans(rgba, w, h, grid.cols, grid.rows);
    for (const [width, height] of [
      [1120, 630],
      [1280, 720],
      [1600, 900],
    ]) {
      const splash = tiles(popplerPicture(path, 2, width, height));
      const cairo = tiles(parsePng(cairoPng(path, 2, width, height)));
      // Either renderer's picture, and one that takes each half of the page from another of them.
      const halves = cairo.map((value, i) => (Math.floor(i / 3) % grid.cols < grid.cols / 2 ? value : splash[i]));
      for (const [what, drawn] of [
        ["Splash", splash],
        ["Cairo", cairo],
        ["halves of each", halves],
      ]) {
        const { worst, mean } = tileDifference(drawn, [splash, cairo], grid.cols);
        assert.ok(worst <= limits.tile && mean <= limits.mean, `${what} at ${width}×${height}: worst tile ${worst.toFixed(1)}, mean ${mean.toFixed(1)}`);
      }
      // Both renderers still tell a page drawn without its dots from the page.
      const blank = tiles(popplerPicture(path, 1, width, height));
      const { mean } = tileDifference(blank, [splash, cairo], grid.cols);
      assert.ok(mean > limits.mean, `the page without its dots at ${width}×${height}: mean ${mean.toFixed(1)}`);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
