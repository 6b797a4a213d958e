// Real slide decks from Debian's documentation packages (fetched at test time by
// decks/fetch-decks.sh, checked against decks/decks.txt) or exported from an office suite's
// template (decks/office-deck.sh), and decks made like a real one where fetching it would cost
// too much, in the real program: a deck is
// imported, its first pages turned through with the page button, and what the preview canvas
// holds compared with poppler's two renderings at the canvas's own size; every page's stored text is
// compared with poppler's text of that page. Then three pages are narrated with automatic turns
// and the preview, the audience window and the replay of that talk are compared again. The
// canvases and poppler's pictures are kept side by side in the folder printed at the start.
// One test file per deck (real-deck-*.test.mjs), so that each has the time of a whole file and
// they run side by side.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { startChatService } from "./chat-service.mjs";
import { cjkCoverage, parsePng, parsePpm, tileDifference, tileMeans, wordCoverage } from "./deck-compare.mjs";
import { APP_BINARY, eventually, launch, makeHome, programPid, webProcesses } from "./harness.mjs";
import { click, setUp, startTalk, storedWorkspace, waitForText } from "./talk.mjs";
import { ELEMENT, screenshot } from "./ui.mjs";
import { startVoiceService } from "../voice-service.mjs";

const here = join(dirname(fileURLToPath(import.meta.url)), "..");
export const decksDir = process.env.ZEMTA_E2E_DECKS ?? join(here, "..", "..", "build", "decks");
const madeDir = join(decksDir, "made");
const shotsRoot = join(process.env.ZEMTA_E2E_SHOTS ?? tmpdir(), "real-decks");
// The decks of the list, by file name.
export const corpus = readFileSync(join(here, "decks", "decks.txt"), "utf8")
  .split("\n")
  .filter((line) => line.trim() && !line.startsWith("#"))
  .map((line) => basename(line.trim().split(/\s+/)[2]));

// A 32 × 18 grid of tile means, each tile held against the closer of poppler's two renderers
// (Splash and Cairo), which part ways where a page leaves a renderer a choice: a picture of 7 × 7
// px scaled up, say, where the two lie further apart over a page than the mean's limit. What a
// correct renderer differs from the closer one by (anti-aliasing, glyph hinting, a line a pixel
// off) stays well inside these; a black bar, a missing line of glyphs or a slide drawn at half
// size differs from both.
export const grid = { cols: 32, rows: 18 };
export const limits = { tile: 40, mean: 3 };
// Of each page's CJK characters and words, at least this share must be in its stored text.
const textShare = 0.9;
const pagesTurned = 4;
const talkPages = 3;

// Short scripts for the narrated pages; every later page says the last one, which ends in a
// long silence, so the talk dwells there until it is ended by hand.
const scriptOf = (index) => (index < talkPages ? `第${index + 1}页。` : "最后一页。");
const dwell = (spoken) => (spoken === "最后一页。" ? 60 : 2.5);

// The page a script model's request is for, and the text the request gives of that page.
const promptOf = (request) => request.messages.map((m) => m.content).find((c) => c.includes("当前第")) ?? "";
const pageOfPrompt = (request) => Number(/当前第 (\d+)\//.exec(promptOf(request))[1]) - 1;

// The decks, fetched into the cache unless they are there (by `script` in decks/, given the
// cache folder); poppler's tools, or a clear failure.
export function fetchDecks(script = "fetch-decks.sh") {
  for (const tool of ["pdftoppm", "pdftocairo", "pdftotext", "pdfinfo"]) {
    try {
      execFileSync("which", [tool], { stdio: "ignore" });
    } catch {
      throw new Error(`${tool} is missing: install poppler-utils and poppler-data (scripts/setup.sh does)`);
    }
  }
  execFileSync("bash", [join(here, "decks", script), decksDir], { stdio: ["ignore", "inherit", "inherit"] });
}

const pageAt = (index, width, height) => ["-f", String(index + 1), "-l", String(index + 1), "-scale-to-x", String(width), "-scale-to-y", String(height)];

// poppler's picture of a page at a pixel size by its Cairo renderer, as PNG bytes.
export const cairoPng = (path, index, width, height) =>
  execFileSync("pdftocairo", [...pageAt(index, width, height), "-png", "-singlefile", path, "-"], {
    maxBuffer: 1 << 28,
    stdio: ["ignore", "pipe", "ignore"],
  });

// poppler's picture of a page at a pixel size by its Splash renderer, with further pdftoppm options.
export const popplerPicture = (path, index, width, height, options = []) =>
  parsePpm(
    execFileSync(
      "pdftoppm",
      [...pageAt(index, width, height), ...options, path],
      { maxBuffer: 1 << 28, stdio: ["ignore", "pipe", "ignore"] },
    ),
  );

// poppler's view of one deck: its page size, each page's text, and its two renderers' pictures
// of a page at a given pixel size (as tile means; the pictures are kept beside the program's).
function poppler(path, shots) {
  const info = execFileSync("pdfinfo", [path], { encoding: "utf8" });
  const [, width] = /Page size:\s+([\d.]+) x/.exec(info);
  const pages = Number(/Pages:\s+(\d+)/.exec(info)[1]);
  const pictures = new Map();
  return {
    pages,
    // The pixel width of a canvas holding a page drawn at `scale`.
    widthAt: (scale) => Math.floor(Number(width) * scale),
    text: (index) =>
      execFileSync("pdftotext", ["-f", String(index + 1), "-l", String(index + 1), "-enc", "UTF-8", path, "-"], {
        encoding: "utf8",
      }),
    tiles(index, width, height) {
      const key = `${index}@${width}x${height}`;
      if (!pictures.has(key)) {
        const splash = popplerPicture(path, index, width, height);
        execFileSync("pdftoppm", [...pageAt(index, width, height), "-png", "-singlefile", path, join(shots, `poppler-page-${index + 1}-${width}x${height}`)]);
        const png = cairoPng(path, index, width, height);
        writeFileSync(join(shots, `poppler-cairo-page-${index + 1}-${width}x${height}.png`), png);
        pictures.set(
          key,
          [splash, parsePng(png)].map((picture) => tileMeans(picture.rgba, width, height, grid.cols, grid.rows)),
        );
      }
      return pictures.get(key);
    },
  };
}

// The tile means of the canvas `selector` finds, worked out in the page, and its picture.
function readCanvas(session, selector, withPicture) {
  return session.evaluate(
    `const canvas = document.querySelector(args[0]);
     if (!canvas || !canvas.width || !canvas.height || canvas.hidden) return null;
     const { width, height } = canvas;
     const pixels = canvas.getContext("2d").getImageData(0, 0, width, height).data;
     const tiles = (${tileMeans})(pixels, width, height, args[1], args[2]);
     return { width, height, tiles, picture: args[3] ? canvas.toDataURL("image/png") : "" };`,
    selector,
    grid.cols,
    grid.rows,
    withPicture,
  );
}

/**
 * Registers the test of one deck: of the list, made at test time by `make` (its bytes) and
 * written beside the fetched ones, or put into the cache by `fetch`, a script in decks/ like
 * fetch-decks.sh. `env` is given to the program over the harness's own. `returns`: how many times
 * the talk, once on its last page, is turned back by hand to the page before, which is narrated
 * again and turns to the last page again.
 */
export function deckTest(file, { make, fetch, env = {}, returns = 0 } = {}) {
  if (make)
    before(() => {
      mkdirSync(madeDir, { recursive: true });
      writeFileSync(join(madeDir, file), make());
    });
  else if (fetch) before(() => fetchDecks(fetch));
  else {
    before(() => fetchDecks());
    assert.ok(corpus.includes(file), `${file} is not in decks/decks.txt`);
  }
  test(`${file}: preview, page text, audience window and replay as poppler shows them`, async () => {
    const path = join(make ? madeDir : decksDir, file);
    const shots = join(shotsRoot, file.replace(/\.pdf$/, ""));
    rmSync(shots, { recursive: true, force: true });
    mkdirSync(shots, { recursive: true });
    console.log(`screenshots: ${shots}`);
    const reference = poppler(path, shots);
    // Every fault found, so that one run shows all of them.
    const problems = [];
    const note = (problem) => {
      problems.push(problem);
      console.error(`${file}: ${problem}`);
    };

    const chat = await startChatService({
      reply: (request) => scriptOf(pageOfPrompt(request)),
    });
    const voice = await startVoiceService({ firstDelayMs: 50, speed: 8, padSeconds: dwell });
    const home = makeHome();
    Object.assign(home.env, env);
    const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
    const { session } = app;
    // The pages the talk shows, in order.
    const talkOrder = [...Array(talkPages + 1).keys(), ...Array(returns).fill([talkPages - 1, talkPages]).flat()];
    // A window whose web engine dies comes back by itself; the talk must not have needed it.
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const engines = new Set(webProcesses(pid));
    // The web processes seen that have ended since (all of them once the program has).
    const ended = () => {
      let alive = [];
      try {
        alive = webProcesses(pid);
      } catch {
        // the program has ended
      }
      return [...engines].filter((engine) => !alive.includes(engine));
    };
    const value = (js) => session.evaluate(`return (${js})`);
    const until = (js, what, timeoutMs = 60000) => eventually(() => value(js), { what, timeoutMs });
    const shot = async (name) => writeFileSync(join(shots, `${name}.png`), await screenshot(session));

    // Compares the canvas with poppler's page once it is there (`ready`, a page expression),
    // trying again for a while, since a draw may still be on its way; keeps its last picture.
    const compare = async (selector, index, name, { ready = "true", timeoutMs = 3000 } = {}) => {
      await until(ready, `${name}: the canvas on page ${index + 1}`);
      const end = Date.now() + timeoutMs;
      let found;
      for (;;) {
        const drawn = await readCanvas(session, selector, false);
        if (drawn) {
          const difference = tileDifference(drawn.tiles, reference.tiles(index, drawn.width, drawn.height), grid.cols);
          found = { ...difference, width: drawn.width, height: drawn.height };
          if (difference.worst <= limits.tile && difference.mean <= limits.mean) break;
        }
        if (Date.now() > end) break;
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      const last = await readCanvas(session, selector, true);
      if (last) writeFileSync(join(shots, `${name}.png`), Buffer.from(last.picture.slice(last.picture.indexOf(",") + 1), "base64"));
      if (!found) return note(`${name}: no canvas drawn`);
      const { worst, at, mean, width, height } = found;
      console.log(`${file} ${name}: worst tile ${worst.toFixed(1)}, mean ${mean.toFixed(1)}`);
      if (worst > limits.tile || mean > limits.mean)
        note(
          `${name} (page ${index + 1}, ${width}×${height}) differs from poppler's renderers: a tile by ${worst.toFixed(1)} ` +
            `(column ${at.col}, row ${at.row}), the mean by ${mean.toFixed(1)}; see ${join(shots, name)}.png`,
        );
    };

    try {
      // The script model and the speech service on loopback, then the first project.
      await setUp(app, voice.url, "wav", { others: { llm: { url: chat.url, model: "script-e2e" } } });
      await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
      await until(`document.querySelector(".workflow")`, "the workspace");

      // The import, through the file chooser's input as the chooser fills it.
      const input = (await session.command("POST", "/element", { using: "css selector", value: 'input[type="file"]' }))[ELEMENT];
      await session.command("POST", `/element/${input}/value`, { text: path });
      await until(`document.querySelectorAll(".thumbnail").length === ${reference.pages}`, `${reference.pages} thumbnails`);

      // The first pages, turned with the page button.
      const preview = ".slide-frame canvas";
      const previewOn = (index) => `document.querySelector(".slide-frame canvas")?.dataset.drawn === "${index}"`;
      for (let index = 0; index < Math.min(pagesTurned, reference.pages); index++) {
        if (index > 0) await session.evaluate(`document.querySelector('button[aria-label="下一页"]').click(); return true;`);
        await compare(preview, index, `preview-page-${index + 1}`, { ready: previewOn(index) });
      }
      await shot("main-after-turns");

      // Every page's stored text holds what poppler reads on that page; the titles come from it.
      const project = () => storedWorkspace(app).projects.find((p) => p.data.pdfName === file);
      const slides = await eventually(() => project()?.data.slides.length === reference.pages && project().data.slides, {
        what: "the stored slides",
      });
      const labels = await value(`[...document.querySelectorAll(".thumbnail")].map((t) => t.getAttribute("aria-label"))`);
      for (const [index, slide] of slides.entries()) {
        const text = reference.text(index);
        for (const [kind, measure] of [
          ["CJK characters", cjkCoverage],
          ["words", wordCoverage],
        ]) {
          const { share, total, missing } = measure(text, slide.sourceText ?? "");
          if (share < textShare)
            note(
              `page ${index + 1}'s text holds ${(share * 100).toFixed(0)} % of its ${total} ${kind}; ` +
                `missing ${JSON.stringify(missing.slice(0, 12).join(" "))}; stored: ${JSON.stringify(slide.sourceText?.slice(0, 80))}`,
            );
        }
        const title = (slide.sourceText ?? "").trim().slice(0, 45) || `第 ${index + 1} 页`;
        if (slide.title !== title || labels[index] !== `第 ${index + 1} 页：${title}`)
          note(`page ${index + 1}'s title is ${JSON.stringify(labels[index])}, its text begins ${JSON.stringify(title)}`);
      }

      // Every page's script from the script model, which is given each page's stored text.
      await click(session, "生成全部");
      await click(session, "生成全部讲稿", ".modal button.primary");
      await until(`[...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes("讲稿已生成"))`, "the scripts");
      for (const { body } of chat.requests) {
        const index = pageOfPrompt(body);
        if (slides[index].sourceText && !promptOf(body).includes(`本页提取文字：${slides[index].sourceText}`))
          note(`page ${index + 1}'s prompt lacks its stored text`);
      }

      // Three pages narrated from the first, turned by the narration; the audience window follows.
      await session.evaluate(`document.querySelector(".thumbnail").click(); return true;`);
      await until(previewOn(0), "the first page again");
      const main = await session.windowHandle();
      const audienceOn = `Number(document.querySelector(".audience-window")?.dataset.drawn?.split(":").pop() ?? -1)`;
      const audienceCanvas = ".audience-window canvas";
      let audience;
      // The audience window on the first page before the talk starts; the page presses the start
      // button itself, so the driver watches the audience window from the first turn on (a window
      // it has left is not repainted).
      await startTalk(app, {
        opened: true,
        openAudience: true,
        deferStartMs: 1000,
        beforeStart: async () => {
          audience = await eventually(async () => (await session.windowHandles()).find((h) => h !== main), {
            what: "the audience window",
          });
          for (const engine of webProcesses(pid)) engines.add(engine);
          await session.switchToWindow(audience);
          await compare(audienceCanvas, 0, "audience-page-1", { ready: `${audienceOn} === 0` });
          await session.switchToWindow(main);
        },
      });
      await session.switchToWindow(audience);
      // The window may pass over a narrated page while it is still drawing the one before (every
      // change opens the file anew); the page the talk dwells on it must draw.
      for (let index = 1; index <= talkPages; index++) {
        const reached = await until(`${audienceOn} >= ${index} && ${audienceOn} + 1`, `the audience window on page ${index + 1}`);
        if (reached - 1 > index && index < talkPages) {
          console.log(`${file}: the audience window went past page ${index + 1} before it was compared`);
          continue;
        }
        await compare(audienceCanvas, index, `audience-page-${index + 1}`, { ready: `${audienceOn} === ${index}`, timeoutMs: 1500 });
      }
      for (let round = 1; round <= returns; round++) {
        // The record keeps whole seconds and the replay steps to an event's second: a turn back in
        // the second of the turn before would hide that turn from the replay.
        await new Promise((resolve) => setTimeout(resolve, 1100));
        await session.switchToWindow(main);
        await session.evaluate(`document.querySelector('button[aria-label="上一页"]').click(); return true;`);
        await session.switchToWindow(audience);
        for (const index of [talkPages - 1, talkPages])
          await compare(audienceCanvas, index, `audience-return-${round}-page-${index + 1}`, {
            ready: `${audienceOn} === ${index}`,
            timeoutMs: 1500,
          });
      }
      await session.switchToWindow(main);
      await waitForText(session, "主讲控制台");
      assert.deepEqual(
        voice.requests.map((r) => r.json.messages.at(-1).content),
        talkOrder.map(scriptOf),
        "the narration spoke the talk's pages in order",
      );
      await compare(preview, talkPages, `talk-preview-page-${talkPages + 1}`, { ready: previewOn(talkPages) });
      await shot("main-during-talk");

      // After the talk the preview still draws as poppler does, on that page and the one before.
      await click(session, "结束演讲");
      await click(session, "结束并查看概览");
      await waitForText(session, "每一次分享，都有回响。");
      await click(session, "返回准备工作台");
      await compare(preview, talkPages, `after-talk-preview-page-${talkPages + 1}`, { ready: previewOn(talkPages) });
      await session.evaluate(`document.querySelector('button[aria-label="上一页"]').click(); return true;`);
      await compare(preview, talkPages - 1, `after-talk-preview-page-${talkPages}`, { ready: previewOn(talkPages - 1) });
      await shot("main-after-talk");

      // The replay of that talk, page by page.
      await click(session, "演讲记录");
      await click(session, "查看回放");
      for (const [event, index] of talkOrder.entries()) {
        if (event > 0) await session.evaluate(`document.querySelector('button[aria-label="下一个事件"]').click(); return true;`);
        await waitForText(session, `第 ${index + 1} / ${reference.pages} 页`);
        // The canvas takes the page's size with its first page drawn.
        await compare(".replay-slide canvas", index, `replay-${event + 1}-page-${index + 1}`, {
          ready: `document.querySelector(".replay-slide canvas")?.width === ${reference.widthAt(1.4)}`,
          timeoutMs: 10000,
        });
      }
      await shot("replay");
      const gone = ended();
      for (const engine of gone) note(`web process ${engine} ended during the test`);
      for (const engine of engines) {
        if (gone.includes(engine)) continue;
        const peak = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${engine}/status`, "utf8"))[1];
        console.log(`${file}: web process ${engine} held at most ${Math.round(peak / 1024)} MB`);
      }
    } catch (error) {
      // WebKit ends the driver's session when a page it drives loses its web process.
      const gone = ended();
      if (gone.length) throw new Error(`web process ${gone.join(", ")} ended during the test; then: ${error.message}`, { cause: error });
      throw error;
    } finally {
      await app.stop();
      home.dispose();
      await chat.close();
      await voice.close();
    }
    assert.deepEqual(problems, [], `${file} is not shown or read as poppler does`);
  });
}
