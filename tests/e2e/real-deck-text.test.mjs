// Decks that set their glyphs one by one (Hangul of Type 1 subfonts by dvipdfmx, kana and kanji
// of 256-glyph subfonts by pdfTeX, Arabic set right to left by LuaTeX), taken from Debian's
// documentation packages (decks/text-decks.txt), imported into the real program: every page's
// stored text holds poppler's words of those scripts as words, not letter by letter.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";
import { decksDir } from "./lib/real-decks.mjs";
import { storedWorkspace } from "./lib/talk.mjs";
import { ELEMENT } from "./lib/ui.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const list = join(here, "decks", "text-decks.txt");
const decks = readFileSync(list, "utf8")
  .split("\n")
  .filter((line) => line.trim() && !line.startsWith("#"))
  .map((line) => basename(line.trim().split(/\s+/)[2]));

// Of each page's words of these scripts, at least this share must be among its stored words.
const wordShare = 0.9;
const script = /[\p{Script=Hangul}\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Arabic}]/u;
// Words are runs of letters and digits, compared without their marks (poppler composes an
// Arabic letter with its hamza, pdf.js gives the hamza first) and in compatibility forms (the
// presentation forms of Arabic letters).
const words = (text) =>
  (text.normalize("NFKD").replace(/\p{M}/gu, "").normalize("NFKC").match(/[\p{L}\p{N}]+/gu) ?? []).filter(
    (word) => [...word].filter((c) => script.test(c)).length >= 2,
  );

const pdftotext = (path, index) =>
  execFileSync("pdftotext", ["-f", String(index + 1), "-l", String(index + 1), "-enc", "UTF-8", path, "-"], { encoding: "utf8" });

function wordCoverage(reference, text) {
  const have = new Map();
  for (const word of words(text)) have.set(word, (have.get(word) ?? 0) + 1);
  const wanted = words(reference);
  const missing = wanted.filter((word) => {
    const left = have.get(word) ?? 0;
    if (left > 0) have.set(word, left - 1);
    return left === 0;
  });
  return { total: wanted.length, share: wanted.length ? 1 - missing.length / wanted.length : 1, missing };
}

before(() => {
  execFileSync("bash", [join(here, "decks", "fetch-decks.sh"), decksDir, list], { stdio: ["ignore", "inherit", "inherit"] });
});

test("the word comparison counts whole words only, whatever their marks and forms", () => {
  const cases = [
    ["나눔글꼴은 네이버가", "나눔글꼴은 네이버가", 1],
    ["나눔글꼴은 네이버가", "나 눔 글 꼴 은 네 이 버 가", 0],
    ["日本語 with pdfTEX", "日 本 語 with pdfTEX", 0],
    ["فقرة عربية محاذاة إلى", "فقرةعربيةمحاذاة \u0655\u0627لى", 1 / 4],
    ["فقرة عربية", "\ufed3\ufed8\ufeae\ufe93 عربية", 1],
  ];
  for (const [reference, text, share] of cases) assert.equal(wordCoverage(reference, text).share, share, `${reference} in ${text}`);
});

for (const file of decks) {
  test(`${file}: every page's text holds poppler's words`, async () => {
    const path = join(decksDir, file);
    const pages = Number(/Pages:\s+(\d+)/.exec(execFileSync("pdfinfo", [path], { encoding: "utf8" }))[1]);
    const app = await launch({ binary: APP_BINARY });
    const { session } = app;
    const value = (js) => session.evaluate(`return (${js})`);
    try {
      await eventually(() => value(`document.querySelector(".project-cover") !== null`), { what: "the library", timeoutMs: 60000 });
      await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
      await eventually(() => value(`document.querySelector(".workflow") !== null`), { what: "the workspace", timeoutMs: 60000 });
      const input = (await session.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
      await session.command("POST", `/element/${input}/value`, { text: path });
      const project = () => storedWorkspace(app).projects.find((p) => p.data.pdfName === file);
      const slides = await eventually(() => project()?.data.slides.length === pages && project().data.slides, {
        what: "the stored slides",
        timeoutMs: 60000,
      });
      const problems = [];
      let compared = 0;
      for (const [index, slide] of slides.entries()) {
        const { share, total, missing } = wordCoverage(pdftotext(path, index), slide.sourceText ?? "");
        compared += total;
        if (share < wordShare)
          problems.push(
            `page ${index + 1}'s text holds ${(share * 100).toFixed(0)} % of its ${total} words; missing ` +
              `${JSON.stringify(missing.slice(0, 8).join(" "))}; stored: ${JSON.stringify(slide.sourceText?.slice(0, 80))}`,
          );
      }
      assert.ok(compared >= 10, `${file} has only ${compared} words of these scripts`);
      assert.deepEqual(problems, [], `${file}'s page text is not read word by word`);
    } finally {
      await app.stop();
    }
  });
}
