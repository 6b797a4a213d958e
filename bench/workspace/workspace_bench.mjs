// Speed of the project workspace in the real program, each figure beside its floor from the
// same run and the same web view:
// - PDF import (200-page text deck, 60 MiB deck): file chosen → first page drawn, against pdf.js
//   alone opening the same bytes and taking every page's text; the longest main-thread stall
//   from the change event on;
// - page turn → preview drawn, against a bare render of that page at scale 1.6;
// - page turn in the main window → audience window drawn, on the text deck and on the 60 MiB deck,
//   against a bare render at scale 2 + 30 ms;
// - a 24 MiB document typed at 10 keys a second for 10 s: last key → stored in the database.
// Run: bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
//        env ZEMTA_BINARY=build/src/zemta node bench/workspace/workspace_bench.mjs
// ZEMTA_BENCH_ONLY=turns runs only the two page-turn figures, ZEMTA_BENCH_ONLY=import only the
// import figures.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { APP_BINARY, eventually, launch, makeHome } from "../../tests/e2e/lib/harness.mjs";
import { makePdf, textDeck } from "../../web/tests/pages/pdf-fixtures.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const rounds = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 3);
const onlyTurns = process.env.ZEMTA_BENCH_ONLY === "turns";
const onlyImport = process.env.ZEMTA_BENCH_ONLY === "import";

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const ms = (v) => `${v.toFixed(0)} ms`;

// The page's copy of pdf.js: the module preloaded as the PDF chunk, its worker already named.
// The chunk exports only what the front end uses: classes (the worker options with `workerSrc`,
// the worker, the byte source), getDocument (the one plain function) and the worker's address.
const PDFJS = `
  const href = document.querySelector('link[rel="modulepreload"][href*="/pdf-"]').href;
  const getDocument = Object.values(await import(href)).find(
    (v) => typeof v === "function" && !/^class\\b/.test(Function.prototype.toString.call(v)));
  const lib = { getDocument };`;

const home = makeHome();
const keep = { ...home, dispose: () => {} };
const db = join(home.dataDir, "workspace.sqlite3");
const decks = {
  "200-page text deck": textDeck(200),
  "60 MiB deck (40 pages with images)": makePdf(
    Array.from({ length: 40 }, (_, i) => [`Heavy page ${i + 1}`, "with a large picture"]),
    { imageBytes: 1.5 * 1024 * 1024 },
  ),
};
const paths = {};
for (const [name, bytes] of Object.entries(decks)) {
  paths[name] = join(home.root, `${name.replace(/\W+/g, "-")}.pdf`);
  writeFileSync(paths[name], bytes);
}

let app;
try {
  figures: {
    app = await launch({ binary: APP_BINARY, home: keep });
    const s = app.session;
    const run = (body, ...args) => s.evaluate(body, ...args);
    const find = async (css) => (await s.command("POST", "/element", { using: "css selector", value: css }))[ELEMENT];
    const choose = async (css, path) => s.command("POST", `/element/${await find(css)}/value`, { text: path });
    const until = (js, what, timeoutMs = 120000) => eventually(() => run(`return (${js})`), { what, timeoutMs });

    await until(`document.querySelector(".project-cover")`, "the library");
    await run(`document.querySelector(".project-cover").click(); return true`);
    await until(`document.querySelector(".workflow")`, "the workspace");
    await run(`
      const floor = document.createElement("input");
      floor.type = "file";
      floor.id = "bench-floor";
      floor.hidden = true;
      document.body.append(floor);
      return true;`);

    if (!onlyTurns) console.log("PDF import: file chosen → first page drawn, against pdf.js opening the bytes and reading every page's text");
    for (const [name, bytes] of onlyTurns ? [] : Object.entries(decks)) {
      const ours = [];
      const floors = [];
      const stalls = [];
      const befores = [];
      for (let round = 0; round < rounds; round++) {
        // Ours: the workspace's own file input, timed from its change event to the drawn page.
        await run(`
          // The stall counts from the change event on: the driver's own setting of the file
          // before it is not the import's, and shows on its own.
          window.__bench = { stall: 0, before: 0 };
          let last = performance.now();
          window.__bench.timer = setInterval(() => {
            const now = performance.now();
            const chosen = window.__bench.chosen;
            if (chosen !== undefined && now > chosen) {
              window.__bench.stall = Math.max(window.__bench.stall, now - Math.max(last, chosen));
              if (last < chosen) window.__bench.before = chosen - last;
            }
            last = now;
          }, 10);
          const input = document.querySelector('.main input[type="file"]');
          input.addEventListener("change", () => (window.__bench.chosen = performance.now()), { once: true, capture: true });
          const canvas = () => document.querySelector(".slide-frame canvas");
          new MutationObserver((_, observer) => {
            const c = canvas();
            if (window.__bench.chosen && c?.dataset.drawn === "0" && document.querySelectorAll(".thumbnail").length === ${name.startsWith("200") ? 200 : 40}) {
              window.__bench.drawn = performance.now();
              clearInterval(window.__bench.timer);
              observer.disconnect();
            }
          }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-drawn"] });
          const c = canvas();
          if (c) delete c.dataset.drawn;
          return true;`);
        await choose('.main input[type="file"]', paths[name]);
        const result = await until(`window.__bench.drawn && window.__bench`, `the import of ${name}`);
        ours.push(result.drawn - result.chosen);
        stalls.push(result.stall);
        befores.push(result.before);
        await sleep(500);

        // Floor: the same bytes through pdf.js alone in the same page.
        await run(`
          window.__floor = null;
          const input = document.getElementById("bench-floor");
          input.value = "";
          input.addEventListener("change", async () => {
            try {
              ${PDFJS}
              const t0 = performance.now();
              const data = new Uint8Array(await input.files[0].arrayBuffer());
              const doc = await lib.getDocument({ data, isEvalSupported: false }).promise;
              await Promise.all(Array.from({ length: doc.numPages }, async (_, i) => (await doc.getPage(i + 1)).getTextContent()));
              window.__floor = performance.now() - t0;
              await doc.destroy();
            } catch (e) {
              window.__floor = "failed: " + e;
            }
          }, { once: true });
          return true;`);
        await choose("#bench-floor", paths[name]);
        const floor = await until(`window.__floor`, `the bare read of ${name}`);
        if (typeof floor !== "number") throw new Error(floor);
        floors.push(floor);
        await sleep(500);
      }
      const ratio = median(ours) / median(floors);
      console.log(
        `  ${name} (${(bytes.length / 1048576).toFixed(1)} MiB): ours ${ms(median(ours))}, floor ${ms(median(floors))}, ` +
          `ratio ${ratio.toFixed(2)} (target ≤ 1.5); longest stall ${ms(Math.max(...stalls))} (target ≤ 200 ms; ` +
          `the driver's file set held the page ${ms(Math.max(...befores))} more before the change event)`,
      );
    }

    if (onlyImport) break figures;

    // The workspace now holds the 60 MiB deck; put the text deck back for the page turns.
    await run(`window.__bench = {}; return true`);
    await choose('.main input[type="file"]', paths["200-page text deck"]);
    await until(`document.querySelectorAll(".thumbnail").length === 200 && document.querySelector(".slide-frame canvas")?.dataset.drawn === "0"`, "the text deck");
    // The working copy is stored after the paint, so the stored deck may trail the drawn one.
    const assetId = await until(
      `(await window.__shellIpc.invoke("load_workspace")).projects.find((p) => p.data.slides.length === 200)?.data.pdfAssetId`,
      "the stored text deck",
    );

    const turns = 15;
    const turnTimes = [];
    const bareTimes = [];
    for (let i = 0; i < turns; i++) {
      const { turn, bare } = await run(`
        const canvas = document.querySelector(".slide-frame canvas");
        const next = String(Number(canvas.dataset.drawn) + 1);
        const t0 = performance.now();
        document.querySelector('[aria-label="下一页"]').click();
        while (document.querySelector(".slide-frame canvas").dataset.drawn !== next) await new Promise((r) => setTimeout(r, 1));
        // On screen once the frame after the page reached the canvas has been painted.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const turn = performance.now() - t0;
        // The bare render is timed once the window is quiet again: what the turn leaves to paint
        // after the page (the cards around the preview) would otherwise be counted in the floor.
        await new Promise((r) => setTimeout(r, 400));
        ${PDFJS}
        window.__doc ??= await lib.getDocument({ data: new Uint8Array(await window.__shellIpc.invoke("load_pdf", { id: ${JSON.stringify(assetId)} })), isEvalSupported: false }).promise;
        const off = document.createElement("canvas");
        const t1 = performance.now();
        const page = await window.__doc.getPage(Number(next) + 1);
        const viewport = page.getViewport({ scale: 1.6 });
        off.width = viewport.width;
        off.height = viewport.height;
        await page.render({ canvasContext: off.getContext("2d"), viewport }).promise;
        return { turn, bare: performance.now() - t1 };`);
      turnTimes.push(turn);
      bareTimes.push(bare);
    }
    console.log(
      `page turn → preview drawn: median ${ms(median(turnTimes))}, bare render at 1.6 ${ms(median(bareTimes))}, ` +
        `ratio ${(median(turnTimes) / median(bareTimes)).toFixed(2)} (target ≤ 1.2; n=${turns})`,
    );

    // Main → audience, on each deck: turns are clicked on a timer in the main window while the
    // driver watches the audience window, which notes when each page is drawn. The window fetches
    // and opens the whole file at every turn, so the heavy deck's turns are spaced further apart
    // to let each one finish before the next.
    const main = await s.windowHandle();
    await run(`document.querySelector(".preview-foot .text-btn").click(); return true`);
    const audience = await eventually(async () => (await s.windowHandles()).find((h) => h !== main), { what: "the audience window" });
    const audienceTurns = async (name, deckAssetId, spacingMs) => {
      await s.switchToWindow(audience);
      const start = await until(
        `document.querySelector(".audience-window")?.dataset.drawn?.startsWith(${JSON.stringify(deckAssetId + ":")}) && Number(document.querySelector(".audience-window").dataset.page)`,
        `the audience page of the ${name}`,
        60000,
      ).catch(() => 0);
      await s.switchToWindow(main);
      const count = 10;
      await run(`
        window.__turns = [];
        for (let i = 1; i <= ${count}; i++)
          setTimeout(() => {
            window.__turns.push({ page: ${start} + i, at: performance.timeOrigin + performance.now() });
            document.querySelector('[aria-label="下一页"]').click();
          }, ${spacingMs} * i);
        return true;`);
      await s.switchToWindow(audience);
      await run(`
        window.__drawn = {};
        const view = document.querySelector(".audience-window");
        new MutationObserver(() => {
          const key = view.dataset.drawn;
          if (key && !(key in window.__drawn)) window.__drawn[key] = performance.timeOrigin + performance.now();
        }).observe(view, { attributes: true, attributeFilter: ["data-drawn"] });
        return true;`);
      const drawn = await until(
        `Object.keys(window.__drawn).filter((key) => key.startsWith(${JSON.stringify(deckAssetId + ":")})).length >= ${count} && window.__drawn`,
        `the audience turns of the ${name}`,
        spacingMs * count + 60000,
      );
      const bareAudience = await run(`
        ${PDFJS}
        const times = [];
        for (let i = 1; i <= ${count}; i++) {
          const data = new Uint8Array(await window.__shellIpc.invoke("load_pdf", { id: ${JSON.stringify(deckAssetId)} }));
          const doc = await lib.getDocument({ data, isEvalSupported: false }).promise;
          const page = await doc.getPage(${start} + i + 1);
          const viewport = page.getViewport({ scale: 2 });
          const off = document.createElement("canvas");
          off.width = viewport.width;
          off.height = viewport.height;
          const t0 = performance.now();
          await page.render({ canvasContext: off.getContext("2d"), viewport }).promise;
          times.push(performance.now() - t0);
          await doc.destroy();
        }
        return times;`);
      await s.switchToWindow(main);
      const turnAt = await run(`return window.__turns`);
      const follow = turnAt.map((t) => drawn[`${deckAssetId}:${t.page}`] - t.at).filter(Number.isFinite);
      const floorAudience = median(bareAudience) + 30;
      console.log(
        `main page turn → audience window drawn, ${name}: median ${ms(median(follow))}, bare render at 2 ${ms(median(bareAudience))} → floor ` +
          `${ms(floorAudience)}, ratio to (1.3 × bare + 30 ms) ${(median(follow) / (1.3 * median(bareAudience) + 30)).toFixed(2)} (target < 1; n=${follow.length})`,
      );
    };
    await audienceTurns("200-page text deck", assetId, 1500);

    // The heavy deck into the workspace; the audience window follows it to its first page.
    const heavy = "60 MiB deck (40 pages with images)";
    await choose('.main input[type="file"]', paths[heavy]);
    await until(`document.querySelectorAll(".thumbnail").length === 40 && document.querySelector(".slide-frame canvas")?.dataset.drawn === "0"`, `the ${heavy}`);
    const heavyAssetId = await until(
      `(await window.__shellIpc.invoke("load_workspace")).projects.find((p) => p.data.slides.length === 40)?.data.pdfAssetId`,
      `the stored ${heavy}`,
    );
    await audienceTurns(heavy, heavyAssetId, 3000);
    await app.stop();
    app = null;

    if (!onlyTurns) {
      // Typing at the document limit: the stored document is grown to about 24 MiB beforehand.
      const stored = JSON.parse(execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8", maxBuffer: 1 << 30 }));
      const filler = "用于测量的历史记录文字。".repeat(200);
      const session = stored.sessions[0];
      const target = 24 * 1024 * 1024 - 256 * 1024;
      let size = Buffer.byteLength(JSON.stringify(stored));
      for (let i = 0; size < target; i++) {
        const copy = { ...session, id: `bench-${i}`, notes: filler.repeat(4) };
        stored.sessions.push(copy);
        size += Buffer.byteLength(JSON.stringify(copy)) + 1;
      }
      const bodyFile = join(home.root, "big.json");
      writeFileSync(bodyFile, JSON.stringify(stored));
      execFileSync("sqlite3", [db, `UPDATE workspace SET body=CAST(readfile('${bodyFile}') AS TEXT) WHERE id=1`]);
      console.log(`typing into a ${(size / 1048576).toFixed(1)} MiB document, 10 keys a second for 10 s:`);

      app = await launch({ binary: APP_BINARY, home: keep });
      const t = app.session;
      const runT = (body) => t.evaluate(body);
      await eventually(() => runT(`return !!document.querySelector(".project-cover")`), { what: "the library", timeoutMs: 120000 });
      await runT(`document.querySelector(".project-cover").click(); return true`);
      await eventually(() => runT(`return !!document.querySelector(".script-editor")`), { what: "the editor" });
      const editor = (await t.command("POST", "/element", { using: "css selector", value: ".script-editor" }))[ELEMENT];
      const typed = "abcdefghij".repeat(10);
      const begin = Date.now();
      for (let i = 0; i < typed.length; i++) {
        const wait = begin + i * 100 - Date.now();
        if (wait > 0) await sleep(wait);
        await t.command("POST", `/element/${editor}/value`, { text: typed[i] });
      }
      const lastKey = Date.now();
      const lag = (Date.now() - begin) / typed.length;
      const storedAt = await eventually(
        () => {
          const body = execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8", maxBuffer: 1 << 30 });
          // The project typed into holds whichever deck was imported last.
          const typedInto = ({ data }) => data.slides[data.page]?.script.endsWith(typed);
          return JSON.parse(body).projects.some(typedInto) && Date.now();
        },
        { what: "the last key stored", timeoutMs: 60000 },
      );
      console.log(`  last key → stored in the database: ${ms(storedAt - lastKey)} (target ≤ 3000 ms; keys sent every ${lag.toFixed(0)} ms on average)`);
    }
  }
} finally {
  await app?.stop();
  home.dispose();
}
