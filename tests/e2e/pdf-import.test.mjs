// What an import leaves in the PDF folder: a deck goes there only once it has been read, so a
// deck the import refuses, or one whose import the program did not live to finish, leaves the
// folder as it was. A deck that cannot be read ends its import within bounds of time and memory.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import { encryptPdf, makePdf, textDeck } from "../../web/tests/pages/pdf-fixtures.mjs";
import { APP_BINARY, eventually, launch, makeHome, programPid } from "./lib/harness.mjs";
import { flatPageTree, hiddenBombs, inflateBomb, selfDrawingForm } from "./lib/hostile-pdfs.mjs";
import { openFirstProject } from "./lib/talk.mjs";
import { ELEMENT } from "./lib/ui.mjs";

const refusal = "无法读取该 PDF，请检查文件或密码保护";

function storedDocument(home) {
  const db = join(home.dataDir, "workspace.sqlite3");
  const body = execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8" });
  return body.trim() ? JSON.parse(body) : null;
}

async function chooseFile(session, path) {
  const input = (await session.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
  await session.command("POST", `/element/${input}/value`, { text: path });
}

test("a deck the import refuses leaves nothing in the PDF folder, and a deck it reads leaves only itself", async () => {
  const home = makeHome();
  const pdfDir = join(home.dataDir, "pdf");
  const deck = textDeck(20);
  const heavy = makePdf(
    Array.from({ length: 16 }, (_, i) => [`Heavy page ${i + 1}`]),
    { imageBytes: 1.5 * 1024 * 1024 },
  );
  const files = {
    // A web page saved under the deck's name.
    "页面.pdf": Buffer.from("<!doctype html><html><head><title>deck</title></head><body><p>slides</p></body></html>\n"),
    "truncated.pdf": deck.subarray(0, deck.length >> 1),
    "locked.pdf": encryptPdf(deck),
    // Big enough that its copy may still be on its way when the import gives up.
    "heavy-truncated.pdf": heavy.subarray(0, Math.floor(heavy.length * 0.9)),
    "季度复盘.pdf": deck,
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(home.root, name), bytes);

  const app = await launch({ binary: APP_BINARY, home });
  try {
    const { session } = app;
    await openFirstProject(session);
    const before = readdirSync(pdfDir).sort();
    const notices = () => session.evaluate(`return window.__notices`);
    for (const name of ["页面.pdf", "truncated.pdf", "locked.pdf", "heavy-truncated.pdf"]) {
      const shown = (await notices()).length;
      await chooseFile(session, join(home.root, name));
      const notice = await eventually(async () => (await notices())[shown], { what: `the notice on ${name}`, timeoutMs: 60000 });
      assert.equal(notice, refusal, name);
      // The copy is let go of before the notice shows, and nothing else is left behind; nor does
      // the engine bring it back after.
      assert.deepEqual(readdirSync(pdfDir).sort(), before, name);
      // The same notice again is shown only once the last has gone.
      await sleep(3500);
      assert.deepEqual(readdirSync(pdfDir).sort(), before, name);
    }

    const shown = (await notices()).length;
    await chooseFile(session, join(home.root, "季度复盘.pdf"));
    const notice = await eventually(async () => (await notices())[shown], { what: "the notice on the deck", timeoutMs: 60000 });
    assert.equal(notice, "已在本地导入 20 页，尚未生成讲稿");
    const assetId = await eventually(
      () => storedDocument(home)?.projects.find((p) => p.data.pdfName === "季度复盘.pdf")?.data.pdfAssetId,
      { what: "the stored deck" },
    );
    assert.deepEqual(readdirSync(pdfDir).sort(), [...before, `${assetId}.pdf`].sort());
    assert.equal(statSync(join(pdfDir, `${assetId}.pdf`)).size, deck.length);
  } finally {
    await app.stop();
  }
});

test("an import the program does not live to finish leaves nothing in the PDF folder after the next start", async () => {
  const home = makeHome();
  const keep = { ...home, dispose: () => {} };
  const pdfDir = join(home.dataDir, "pdf");
  // Many pages of text: reading them takes far longer than copying the file.
  const deck = textDeck(1500);
  const deckPath = join(home.root, "long.pdf");
  writeFileSync(deckPath, deck);
  try {
    const first = await launch({ binary: APP_BINARY, home: keep });
    try {
      await openFirstProject(first.session);
      const pid = await eventually(() => programPid(first.driverPid), { what: "the program" });
      assert.deepEqual(readdirSync(pdfDir), []);
      await chooseFile(first.session, deckPath);
      // Killed a while after the whole file is on disk, stored or staged (in a folder of its
      // own), while its pages are still being read.
      const whole = () =>
        readdirSync(pdfDir).some((entry) => {
          try {
            const path = join(pdfDir, entry);
            const files = statSync(path).isDirectory() ? readdirSync(path).map((f) => join(path, f)) : [path];
            return files.some((file) => statSync(file).size === deck.length);
          } catch {
            return false;
          }
        });
      const end = Date.now() + 30000;
      while (!whole() && Date.now() < end) await sleep(5);
      assert.ok(whole(), `the file never reached the folder: ${readdirSync(pdfDir)}`);
      await sleep(1000);
      const reading = await first.session.evaluate(`return document.querySelector(".import-btn").textContent`);
      process.kill(pid, "SIGKILL");
      assert.match(reading, /读取中/);
    } finally {
      await first.stop();
    }
    // The import had not finished: the workspace never heard of the deck.
    assert.ok(!storedDocument(home)?.projects.some((p) => p.data.pdfName === "long.pdf"));

    const second = await launch({ binary: APP_BINARY, home: keep });
    try {
      await eventually(() => readdirSync(pdfDir).length === 0, { timeoutMs: 10000 }).catch(() => {});
      assert.deepEqual(readdirSync(pdfDir), []);
    } finally {
      await second.stop();
    }
  } finally {
    home.dispose();
  }
});

// The web processes of the program: its descendants running WebKit's web process.
function webProcesses(pid) {
  const found = [];
  const visit = (parent) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {
      return;
    }
    for (const task of tasks) {
      let children = "";
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, "utf8").trim();
      } catch {}
      for (const child of children ? children.split(/\s+/).map(Number) : []) {
        try {
          if (readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces")) found.push(child);
        } catch {}
        visit(child);
      }
    }
  };
  visit(pid);
  return found;
}

// A figure of /proc/PID/status in bytes.
const statusBytes = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"))[1]) * 1024;

// The threads of a process that run a web worker.
const workerThreads = (pid) =>
  readdirSync(`/proc/${pid}/task`).filter((task) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").startsWith("WebCore: Worker");
    } catch {
      return false;
    }
  }).length;

const gib4 = 4 * 1024 ** 3;

for (const [name, make] of [
  ["bomb.pdf", inflateBomb],
  ["pages.pdf", flatPageTree],
  ["form.pdf", selfDrawingForm],
]) {
  test(`a deck that cannot be read (${name}) is refused, with the project, the store and the web process as they were, and the next deck reads`, async () => {
    const home = makeHome();
    const pdfDir = join(home.dataDir, "pdf");
    writeFileSync(join(home.root, name), make());
    writeFileSync(join(home.root, "next.pdf"), textDeck(4));
    const app = await launch({ binary: APP_BINARY, home });
    try {
      const { session } = app;
      await openFirstProject(session);
      const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
      const [web] = await eventually(() => webProcesses(pid).length > 0 && webProcesses(pid), { what: "the web process" });
      const shownProject = () =>
        session.evaluate(`return [document.querySelector("h1")?.textContent, document.querySelectorAll(".thumbnail").length]`);
      const projectBefore = await shownProject();
      const storedProjects = () => storedDocument(home)?.projects.map((p) => p.data);
      const storedBefore = await eventually(storedProjects, { what: "the stored document" });
      const folderBefore = readdirSync(pdfDir).sort();
      const workersBefore = workerThreads(web);
      const notices = () => session.evaluate(`return window.__notices`);

      let shown = (await notices()).length;
      await chooseFile(session, join(home.root, name));
      // Watched while it is read: the import must not take the web process past 4 GB.
      const notice = await eventually(
        async () => {
          const rss = statusBytes(web, "VmRSS");
          if (rss > gib4) throw Object.assign(new Error(`the web process holds ${rss} bytes`), { fatal: true });
          return (await notices())[shown];
        },
        { what: `the notice on ${name}`, timeoutMs: 150000 },
      );
      assert.equal(notice, refusal);
      const peak = statusBytes(web, "VmHWM");
      console.log(`${name}: the web process's peak ${(peak / 1024 ** 2).toFixed(0)} MiB`);
      assert.ok(peak < gib4, `peak ${peak}`);
      assert.equal(await session.evaluate(`return document.querySelector(".import-btn").textContent`), "导入 PDF");
      assert.deepEqual(await shownProject(), projectBefore);
      assert.deepEqual(storedProjects(), storedBefore);
      assert.deepEqual(readdirSync(pdfDir).sort(), folderBefore);
      // The reading's worker is gone with all it held.
      await eventually(() => workerThreads(web) <= workersBefore, { what: "the reading's worker to end", timeoutMs: 10000 });

      shown = (await notices()).length;
      const chosen = Date.now();
      await chooseFile(session, join(home.root, "next.pdf"));
      assert.equal(
        await eventually(async () => (await notices())[shown], { what: "the notice on the next deck", timeoutMs: 60000 }),
        "已在本地导入 4 页，尚未生成讲稿",
      );
      console.log(`${name}: the next deck read in ${Date.now() - chosen} ms`);
      assert.equal(await session.evaluate(`return document.querySelectorAll(".thumbnail").length`), 4);
    } finally {
      await app.stop();
    }
  });
}

const gib2 = 2 * 1024 ** 3;

test("decks whose one stream decodes to 4 GiB, however its filters are written, are refused within 20 s, the web process under 2 GB and the page never reloaded", async () => {
  const home = makeHome();
  const pdfDir = join(home.dataDir, "pdf");
  const bombs = hiddenBombs();
  for (const [name, bytes] of bombs) writeFileSync(join(home.root, name), bytes);
  writeFileSync(join(home.root, "next.pdf"), textDeck(4));
  const app = await launch({ binary: APP_BINARY, home });
  try {
    const { session } = app;
    await openFirstProject(session);
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const [web] = await eventually(() => webProcesses(pid).length > 0 && webProcesses(pid), { what: "the web process" });
    // Gone with the page, should it be reloaded.
    await session.evaluate(`window.__sameLoad = true; return true`);
    const shownProject = () =>
      session.evaluate(`return [document.querySelector("h1")?.textContent, document.querySelectorAll(".thumbnail").length]`);
    const projectBefore = await shownProject();
    const storedProjects = () => storedDocument(home)?.projects.map((p) => p.data);
    const storedBefore = await eventually(storedProjects, { what: "the stored document" });
    const folderBefore = readdirSync(pdfDir).sort();
    const notices = () => session.evaluate(`return window.__notices`);
    for (const [name] of bombs) {
      const shown = (await notices()).length;
      const chosen = Date.now();
      await chooseFile(session, join(home.root, name));
      const notice = await eventually(
        async () => {
          const rss = statusBytes(web, "VmRSS");
          if (rss > gib2) throw Object.assign(new Error(`${name}: the web process holds ${rss} bytes`), { fatal: true });
          return (await notices())[shown];
        },
        { what: `the notice on ${name}`, timeoutMs: 20000 },
      );
      assert.equal(notice, refusal, name);
      console.log(`${name}: refused in ${Date.now() - chosen} ms`);
      assert.deepEqual(readdirSync(pdfDir).sort(), folderBefore, name);
      assert.deepEqual(await shownProject(), projectBefore, name);
      // The same notice again is shown only once the last has gone.
      await sleep(3500);
    }
    const peak = statusBytes(web, "VmHWM");
    console.log(`the web process's peak ${(peak / 1024 ** 2).toFixed(0)} MiB`);
    assert.ok(peak < gib2, `peak ${peak}`);
    assert.equal(await session.evaluate(`return window.__sameLoad === true`), true);
    assert.deepEqual(storedProjects(), storedBefore);
    // The check leaves no staged copy behind either, nor does the engine bring one back.
    await sleep(1000);
    assert.deepEqual(readdirSync(pdfDir).sort(), folderBefore);

    const shown = (await notices()).length;
    const chosen = Date.now();
    await chooseFile(session, join(home.root, "next.pdf"));
    assert.equal(
      await eventually(async () => (await notices())[shown], { what: "the notice on the next deck", timeoutMs: 60000 }),
      "已在本地导入 4 页，尚未生成讲稿",
    );
    console.log(`the next deck read in ${Date.now() - chosen} ms`);
    assert.equal(await session.evaluate(`return document.querySelectorAll(".thumbnail").length`), 4);
  } finally {
    await app.stop();
  }
});

test("a deck refused after one was read leaves the shown deck drawing its pages", async () => {
  const home = makeHome();
  writeFileSync(join(home.root, "shown.pdf"), textDeck(4));
  writeFileSync(join(home.root, "bomb.pdf"), inflateBomb());
  const app = await launch({ binary: APP_BINARY, home });
  try {
    const { session } = app;
    await openFirstProject(session);
    const notices = () => session.evaluate(`return window.__notices`);
    const drawn = (page) =>
      eventually(() => session.evaluate(`return document.querySelector(".slide-frame canvas")?.dataset.drawn === "${page}"`), {
        what: `page ${page + 1} drawn`,
      });
    let shown = (await notices()).length;
    await chooseFile(session, join(home.root, "shown.pdf"));
    assert.equal(await eventually(async () => (await notices())[shown], { what: "the first deck's notice", timeoutMs: 60000 }), "已在本地导入 4 页，尚未生成讲稿");
    await drawn(0);

    shown = (await notices()).length;
    await chooseFile(session, join(home.root, "bomb.pdf"));
    assert.equal(await eventually(async () => (await notices())[shown], { what: "the refusal", timeoutMs: 150000 }), refusal);
    // The shown deck still turns and draws, though its reading's worker was ended.
    await session.evaluate(`document.querySelector('button[aria-label="下一页"]').click(); return true;`);
    await drawn(1);
    assert.equal(await session.evaluate(`return document.querySelectorAll(".thumbnail").length`), 4);
  } finally {
    await app.stop();
  }
});
