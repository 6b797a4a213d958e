// A window whose web process ends unasked shows the program again by itself: the main window
// with the stored workspace, the audience window on the current slide. A page that keeps dying
// is not reloaded in a loop: after three reloads in a minute the window shows a plain message.
//
// WebKit ends a WebDriver session when a page it drives loses its web process, so from the first
// kill on, the windows are read from the X server (zemta-window-picture) and compared with what
// they showed before (tile means, lib/deck-compare.mjs).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { parsePpm, tileDifference, tileMeans } from "./lib/deck-compare.mjs";
import { textDeck } from "../../web/tests/pages/pdf-fixtures.mjs";
import { APP_BINARY, eventually, launch, makeHome, programPid, webProcesses, windowsOf } from "./lib/harness.mjs";
import { setUp, storedWorkspace } from "./lib/talk.mjs";
import { ELEMENT } from "./lib/ui.mjs";

const PICTURE = process.env.ZEMTA_WINDOW_PICTURE;
const AUDIENCE_TITLE = "Zemta · 演示窗口";
const grid = { cols: 16, rows: 9 };

// The main window is transparent around its rounded page. With no compositor, as under Xvfb, what
// shows there is whatever colour the engine left under alpha 0, white or black from one load to
// the next: the pictures leave that border out.
const border = 24;
const picture = (id) => {
  const { width, height, rgba } = parsePpm(execFileSync(PICTURE, [id], { maxBuffer: 1 << 26 }));
  const [w, h] = [width - 2 * border, height - 2 * border];
  const inner = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) inner.set(rgba.subarray(((y + border) * width + border) * 4, ((y + border) * width + border + w) * 4), y * w * 4);
  return tileMeans(inner, w, h, grid.cols, grid.rows);
};
const difference = (a, b) => tileDifference(a, [b], grid.cols);
const same = (a, b) => {
  const { worst, mean } = difference(a, b);
  return worst <= 24 && mean <= 2;
};

test("a window whose web process ends comes back by itself, with what was stored", async () => {
  assert.ok(PICTURE, "ZEMTA_WINDOW_PICTURE is not set");
  const app = await launch({ binary: APP_BINARY });
  const s = app.session;
  const value = (js, what) => eventually(() => s.evaluate(`return (${js})`), { what });
  try {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const windowId = (title) => windowsOf(pid).find((w) => w.name === title)?.id;
    await setUp(app, "http://127.0.0.1:9/v1", "wav");
    const mainId = await eventually(() => windowId("Zemta"), { what: "the main window" });
    // The library, as a start shows it: what the main window must show again.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const library = picture(mainId);

    // Into the project, the second page, a script typed with real keys and stored.
    await s.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await value(`document.querySelector(".workflow")`, "the workspace");
    await s.evaluate(`document.querySelector('button[aria-label="下一页"]').click(); return true;`);
    const typed = "崩溃之后仍在的讲稿";
    const field = await s.command("POST", "/element", { using: "css selector", value: 'textarea[aria-label="当前页讲稿"]' });
    await s.command("POST", `/element/${field[ELEMENT]}/clear`, {});
    await s.command("POST", `/element/${field[ELEMENT]}/value`, { text: typed });
    await eventually(() => storedWorkspace(app).projects[0].data.slides[1].script === typed, { what: "the typed script stored" });
    const [mainFirst] = await eventually(() => webProcesses(pid).length === 1 && webProcesses(pid), { what: "the main window's web process" });

    // The audience window on the second slide, then covered by something no reload brings back.
    const main = await s.windowHandle();
    await s.evaluate(
      `const doc = await window.__shellIpc.invoke("load_workspace");
       const slide = doc.projects[0].data.slides[1];
       await window.__shellIpc.invoke("update_presentation", { payload: { title: "崩溃演示", slide, page: 1, pdfAssetId: "" } });
       await window.__shellIpc.invoke("open_presentation", {});
       return true;`,
    );
    const audience = await eventually(async () => (await s.windowHandles()).find((h) => h !== main), { what: "the audience window" });
    const [audienceFirst] = await eventually(
      () => {
        const added = webProcesses(pid).filter((p) => p !== mainFirst);
        return added.length === 1 && added;
      },
      { what: "the audience window's web process" },
    );
    await s.switchToWindow(audience);
    await value(`document.querySelector(".audience-window")?.dataset.page === "1" && document.body.innerText.includes("原理")`, "the second slide");
    const audienceId = await eventually(() => windowId(AUDIENCE_TITLE), { what: "the audience X window" });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const slide = picture(audienceId);
    await s.evaluate(
      `const cover = document.createElement("div");
       cover.style.cssText = "position:fixed;inset:0;background:#c0306a;z-index:99999";
       document.body.append(cover);
       return true;`,
    );
    await eventually(() => !same(picture(audienceId), slide), { what: "the audience window covered" });
    assert.ok(!same(picture(mainId), library), "the workspace looks unlike the library");

    // Ends a web process; resolves with the one that replaced it once the window shows `expected`
    // again. What it saw last is in the failure.
    const kill = async (engine, windowId, expected, what) => {
      const before = webProcesses(pid);
      process.kill(engine, "SIGKILL");
      return eventually(
        () => {
          const added = webProcesses(pid).filter((p) => !before.includes(p));
          const now = picture(windowId);
          if (added.length !== 1 || !same(now, expected))
            throw new Error(`new web processes ${JSON.stringify(added)}, unlike before by ${JSON.stringify(difference(now, expected))}`);
          return added[0];
        },
        { what, timeoutMs: 20000 },
      );
    };

    let mainEngine = await kill(mainFirst, mainId, library, "the main window back on the library");
    await kill(audienceFirst, audienceId, slide, "the audience window back on the second slide");
    // Two more ends are reloaded (three in the minute); the next one is not, and a message says so.
    for (const round of [2, 3]) mainEngine = await kill(mainEngine, mainId, library, `the main window back (${round})`);
    process.kill(mainEngine, "SIGKILL");
    // A plain message: dark text on white, nearly white on the whole.
    const lightness = (tiles) => tiles.reduce((sum, v) => sum + v, 0) / tiles.length;
    const message = await eventually(
      () => {
        const now = picture(mainId);
        if (same(now, library) || lightness(now) <= 235)
          throw new Error(`unlike a message: lightness ${lightness(now).toFixed(0)}, ${JSON.stringify(difference(now, library))}`);
        return now;
      },
      { what: "a plain message in the main window", timeoutMs: 20000 },
    );
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.ok(same(picture(mainId), message), "the message stays");
    assert.equal(storedWorkspace(app).projects[0].data.slides[1].script, typed);
  } finally {
    await app.stop();
  }
});

// The engine ends a web process that holds past its bound; a page that dies so during an import
// comes back with that import's refusal (a toast at the foot of the library, then the library).
test("a page whose web process ends during an import comes back telling of the import's refusal", async () => {
  assert.ok(PICTURE, "ZEMTA_WINDOW_PICTURE is not set");
  const home = makeHome();
  const deckPath = join(home.root, "long.pdf");
  // Many pages of text: reading them takes far longer than the check.
  writeFileSync(deckPath, textDeck(1500));
  const app = await launch({ binary: APP_BINARY, home });
  const s = app.session;
  const value = (js, what) => eventually(() => s.evaluate(`return (${js})`), { what });
  try {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const mainId = await eventually(() => windowsOf(pid).find((w) => w.name === "Zemta")?.id, { what: "the main window" });
    await value(`document.querySelector(".project-cover")`, "the library");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const library = picture(mainId);
    await s.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await value(`document.querySelector(".workflow")`, "the workspace");
    const [engine] = await eventually(() => webProcesses(pid).length === 1 && webProcesses(pid), { what: "the web process" });
    const input = (await s.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
    await s.command("POST", `/element/${input}/value`, { text: deckPath });
    await value(`/读取中/.test(document.querySelector(".import-btn").textContent)`, "the deck being read");
    // Well past the check: its pages are being read.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    process.kill(engine, "SIGKILL");
    // The rows above the toast as in the library, the foot unlike it.
    const rows = (tiles, from, to) => tiles.slice(from * grid.cols * 3, to * grid.cols * 3);
    await eventually(
      () => {
        const now = picture(mainId);
        const top = difference(rows(now, 0, 6), rows(library, 0, 6));
        const foot = difference(rows(now, 7, 9), rows(library, 7, 9));
        // The toast is white on the library's light ground: a faint change, but one.
        if (!(top.worst <= 1 && foot.worst > 3)) throw new Error(`top ${JSON.stringify(top)}, foot ${JSON.stringify(foot)}`);
        return true;
      },
      { what: "the library with a notice at its foot", timeoutMs: 20000 },
    );
    await eventually(() => same(picture(mainId), library), { what: "the notice gone", timeoutMs: 10000 });
  } finally {
    await app.stop();
  }
});
