// What an import leaves in the PDF folder: a deck goes there only once it has been read, so a
// deck the import refuses, or one whose import the program did not live to finish, leaves the
// folder as it was.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";

import { encryptPdf, makePdf, textDeck } from "../../web/tests/pages/pdf-fixtures.mjs";
import { APP_BINARY, eventually, launch, makeHome, programPid } from "./lib/harness.mjs";
import { ELEMENT } from "./lib/ui.mjs";

const refusal = "无法读取该 PDF，请检查文件或密码保护";

function storedDocument(home) {
  const db = join(home.dataDir, "workspace.sqlite3");
  const body = execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8" });
  return body.trim() ? JSON.parse(body) : null;
}

async function openFirstProject(session) {
  await eventually(() => session.evaluate(`return document.querySelector(".project-cover") !== null`), {
    what: "the library",
    timeoutMs: 60000,
  });
  await session.evaluate(`
    // Every notice the page shows, in order.
    window.__notices = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll("[data-sonner-toast]"))
        if (!seen.has(toast)) seen.add(toast), window.__notices.push(toast.textContent);
    }).observe(document.body, { subtree: true, childList: true });
    document.querySelector(".project-cover").click();
    return true;`);
  await eventually(() => session.evaluate(`return document.querySelector(".workflow") !== null`), {
    what: "the workspace",
    timeoutMs: 60000,
  });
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
      // Killed a while after the whole file is on disk, stored or staged, while its pages are
      // still being read.
      const whole = () =>
        readdirSync(pdfDir).some((entry) => {
          try {
            return statSync(join(pdfDir, entry)).size === deck.length;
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
