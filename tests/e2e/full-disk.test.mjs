// The program with its data folder on a small file system that fills up (a 64 MB tmpfs, which
// needs the right to mount: CI runs as root). A deck the store cannot keep, or keeps while its
// document cannot be stored, leaves nothing in the PDF folder once the program starts again; and
// every change that cannot be stored says so in front of every other notice, however often it
// happens.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, rmSync, statfsSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { makePdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { APP_BINARY, eventually, launch, makeHome } from "./lib/harness.mjs";
import { openFirstProject } from "./lib/talk.mjs";
import { ELEMENT } from "./lib/ui.mjs";

const refusal = "无法读取该 PDF，请检查文件或密码保护";
const saveFailure = "保存失败：请检查磁盘空间或目录权限，当前修改仍保留在窗口中";
const page = 4096;

function mountProblem() {
  const dir = mkdtempSync(join(tmpdir(), "zemta-mount-"));
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", dir], { stdio: "pipe" });
    execFileSync("umount", [dir]);
    return null;
  } catch (e) {
    return `mounting a tmpfs needs root: ${String(e.stderr || e.message).trim()}`;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const skip = mountProblem() ?? false;

// A HOME whose data folder is a fresh 64 MB tmpfs, with `leave(bytes)` to fill it up to that many
// free bytes.
function homeOnSmallDisk() {
  const home = makeHome();
  // Owner-only beneath the mount too, as the program makes it: the HOME may be kept and swept.
  mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs", home.dataDir]);
  const filler = join(home.dataDir, "filler");
  const free = () => {
    const s = statfsSync(home.dataDir);
    return s.bavail * s.bsize;
  };
  return {
    ...home,
    pdfDir: join(home.dataDir, "pdf"),
    leave(bytes) {
      rmSync(filler, { force: true });
      const fd = openSync(filler, "w");
      const block = Buffer.alloc(page, 0x66);
      try {
        while (free() > bytes) writeSync(fd, block);
      } catch (e) {
        if (e.code !== "ENOSPC") throw e;
      } finally {
        closeSync(fd);
      }
      assert.equal(free(), bytes, "the free space left");
    },
    room: () => rmSync(filler, { force: true }),
    dispose() {
      execFileSync("umount", [home.dataDir]);
      home.dispose();
    },
  };
}

function storedDocument(home) {
  const body = execFileSync("sqlite3", [join(home.dataDir, "workspace.sqlite3"), "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8" });
  return body.trim() ? JSON.parse(body) : null;
}

const notices = (session) => session.evaluate(`return window.__notices`);
const frontToast = (session) =>
  session.evaluate(`return document.querySelector('[data-sonner-toast][data-front="true"][data-removed="false"]')?.textContent ?? ""`);

async function chooseFile(session, path) {
  const input = (await session.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
  await session.command("POST", `/element/${input}/value`, { text: path });
}

test("a deck the full disk cannot keep, or keeps without its document, is not in the PDF folder after a restart", { skip }, async () => {
  const home = homeOnSmallDisk();
  const keep = { ...home, dispose: () => {} };
  // About 5 MB, as the decks people bring.
  const deck = makePdf(Array.from({ length: 8 }, (_, i) => [`Page ${i + 1}`]), { imageBytes: 640 * 1024 });
  const deckPath = join(home.root, "季度复盘.pdf");
  writeFileSync(deckPath, deck);
  try {
    const first = await launch({ binary: APP_BINARY, home: keep });
    try {
      await openFirstProject(first.session);
      await eventually(() => storedDocument(home), { what: "the stored document" });
      const cases = [
        // The deck does not fit: the import is refused.
        { free: 1024 * 1024, wanted: refusal },
        // The deck fits exactly, the document that names it no longer does.
        { free: Math.ceil(deck.length / page) * page, wanted: saveFailure },
      ];
      for (const { free, wanted } of cases) {
        home.leave(free);
        const shown = (await notices(first.session)).length;
        await chooseFile(first.session, deckPath);
        await eventually(async () => (await notices(first.session)).slice(shown).includes(wanted), {
          what: `"${wanted}" with ${free} bytes free`,
          timeoutMs: 60000,
        });
        if (wanted === refusal) assert.deepEqual(readdirSync(home.pdfDir), [], "a refused import");
        // Its own notice gone, the next import's is shown anew.
        await new Promise((resolve) => setTimeout(resolve, 3600));
      }
      assert.ok(!storedDocument(home).projects.some((p) => p.data.pdfName === "季度复盘.pdf"), "the document was stored with the deck");
    } finally {
      await first.stop();
    }
    home.room();
    const second = await launch({ binary: APP_BINARY, home: keep });
    try {
      await eventually(() => second.session.evaluate(`return document.querySelector(".project-cover") !== null`), { what: "the library" });
      const named = new Set(storedDocument(home).projects.map((p) => `${p.data.pdfAssetId}.pdf`));
      assert.deepEqual(readdirSync(home.pdfDir).filter((f) => !named.has(f)), [], "PDFs the stored document does not name");
    } finally {
      await second.stop();
    }
  } finally {
    home.dispose();
  }
});

test("on a full disk every change that is not stored shows the save failure in front", { skip }, async () => {
  const home = homeOnSmallDisk();
  const keep = { ...home, dispose: () => {} };
  writeFileSync(join(home.root, "notes.txt"), "not a deck");
  try {
    const app = await launch({ binary: APP_BINARY, home: keep });
    try {
      const { session } = app;
      await eventually(() => session.evaluate(`return document.querySelector(".project-cover") !== null`), { what: "the library", timeoutMs: 60000 });
      await eventually(() => storedDocument(home), { what: "the stored document" });
      home.leave(0);
      // Opening the project saves it at once: that save fails and says so.
      await openFirstProject(session);
      await eventually(async () => (await frontToast(session)) === saveFailure, { what: "the failure of the opening's save", timeoutMs: 5000 });
      // Another notice comes in front, well within the failure notice's lifetime.
      await chooseFile(session, join(home.root, "notes.txt"));
      await eventually(async () => (await frontToast(session)) === "请选择 PDF 文件", { what: "the file notice", timeoutMs: 5000 });
      // Twelve characters typed: none of them is stored, and the failure is in front again.
      const editor = (await session.command("POST", "/element", { using: "css selector", value: ".script-editor" }))[ELEMENT];
      await session.command("POST", `/element/${editor}/value`, { text: "现场补充：十二个字的说明。" });
      await eventually(async () => (await frontToast(session)) === saveFailure, { what: "the failure of the typing's saves", timeoutMs: 3000 });
      assert.ok(!JSON.stringify(storedDocument(home)).includes("十二个字"), "the typed text was stored");
      // Shown again, never twice at once.
      await new Promise((resolve) => setTimeout(resolve, 500));
      const shown = await session.evaluate(
        `return [...document.querySelectorAll('[data-sonner-toast][data-removed="false"]')].filter((t) => t.textContent === args[0]).length`,
        saveFailure,
      );
      assert.equal(shown, 1);
    } finally {
      await app.stop();
    }
  } finally {
    home.dispose();
  }
});
