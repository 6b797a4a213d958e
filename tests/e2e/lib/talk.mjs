// Drives the real program through a talk: sets up the speech connection and a deck, walks the
// rehearse step and starts presenting. Shared by the narration tests and the playback benchmark.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";

import { eventually } from "./harness.mjs";

export const deck = [
  { title: "开场", script: "大家好，今天介绍语音主讲。" },
  { title: "原理", script: "每一页讲稿都会合成语音并自动翻页。" },
  { title: "总结", script: "谢谢大家，这就是全部内容。" },
];

const connections = {
  mp3: { protocol: "audio-speech", audioFormat: "mp3" },
  wav: { protocol: "chat-audio-output", audioFormat: "wav" },
  pcm16: { protocol: "chat-audio-output", audioFormat: "pcm16", streamEncoding: "pcm16", sampleRate: 24000, channels: 1 },
};

export const text = (session) => session.evaluate(`return document.body.innerText`);

export async function waitForText(session, wanted, timeoutMs = 30000) {
  return eventually(async () => (await text(session)).includes(wanted), { timeoutMs, what: `"${wanted}"` });
}

// Clicks the first button (or element matching `selector`) whose text is exactly `label`.
export async function click(session, label, selector = "button") {
  await eventually(
    () =>
      session.evaluate(
        `const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(label)} && !e.disabled);
         if (!el) return false;
         el.click();
         return true;`,
      ),
    { what: `a clickable "${label}"` },
  );
}

/**
 * Stores the connection to `url` speaking `format`, its key and the deck, then reloads.
 * `others` gives further stored connections (by id) fields of their own, each with the same key.
 */
export async function setUp(app, url, format, { slides = deck, connection = {}, others = {} } = {}) {
  await eventually(() => app.session.evaluate(`return document.querySelector(".project-card, .app-shell") !== null`), {
    what: "the program's first view",
  });
  // The first view saves the seeded workspace at once; wait until that save is stored.
  await eventually(() => app.session.evaluate(`return (await window.__shellIpc.invoke("load_workspace")) !== null`), {
    what: "the stored seed",
  });
  await app.session.evaluate(
    `const ipc = window.__shellIpc;
     const doc = await ipc.invoke("load_workspace");
     const tts = doc.connections.find((c) => c.id === "tts");
     // An earlier format's keys would outlive it: a stream encoding of pcm16 left from a PCM16
     // set-up makes a later WAV stream play as raw PCM at that set-up's rate.
     for (const key of ["protocol", "audioFormat", "streamEncoding", "sampleRate", "channels"]) delete tts[key];
     Object.assign(tts, { url: args[0], model: "tts-e2e", voice: "alloy", vendor: "E2E" }, args[1]);
     Object.assign(doc.projects[0].data, { slides: args[2], page: 0, pdfAssetId: "", pdfName: "", meetingUrl: "" });
     for (const [id, fields] of Object.entries(args[3])) Object.assign(doc.connections.find((c) => c.id === id), fields);
     await ipc.invoke("save_workspace", { workspace: doc });
     for (const id of ["tts", ...Object.keys(args[3])]) await ipc.invoke("save_credential", { id, secret: "sk-e2e" });
     window.__reloading = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
    url,
    { ...connections[format], ...connection },
    slides,
    others,
  );
  await eventually(
    () =>
      app.session.evaluate(
        `return !window.__reloading && document.readyState === "complete" && document.querySelectorAll(".project-card").length > 0`,
      ),
    { what: "the reloaded library" },
  );
}

/**
 * Opens the first project (unless `opened`), passes the check and starts presenting. With
 * `deferStartMs` the page itself presses the start button that long after, so that the driver
 * can watch another window from the talk's first moment (a window the driver has left is not
 * repainted); it then returns at once.
 */
export async function startTalk(app, { openAudience = false, beforeStart, opened = false, deferStartMs } = {}) {
  const { session } = app;
  if (!opened) await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
  await click(session, "进入彩排");
  await click(session, "运行彩排检查");
  await eventually(
    () => session.evaluate(`return [...document.querySelectorAll(".check-card .status-chip")].map((c) => c.textContent).join("|")`).then((t) => t.includes("已配置")),
    { what: "a passing check" },
  );
  await session.evaluate(`document.querySelector(".rehearsal-audio-confirm input").click(); return true;`);
  if (openAudience) await click(session, "打开演示窗口");
  await beforeStart?.();
  if (deferStartMs !== undefined) {
    await session.evaluate(
      `const start = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "从当前页主讲" && !b.disabled);
       if (!start) throw "no start button";
       setTimeout(() => start.click(), args[0]);
       return true;`,
      deferStartMs,
    );
    return;
  }
  await click(session, "从当前页主讲");
  await waitForText(session, "主讲控制台");
}

export function storedWorkspace(app) {
  const db = join(app.home.dataDir, "workspace.sqlite3");
  return JSON.parse(execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8" }));
}

// The talk's session record once it is stored, after its page events were checked: one per
// page in order, then the end on the last page, at times from 0 that never go back (whole
// seconds, rounded down, so a short last page may end in the second it began).
export async function storedTalk(app, pages) {
  const record = await eventually(() => storedWorkspace(app).sessions.find((s) => s.mode === "本机主讲"), {
    what: "the stored session",
  });
  assert.deepEqual(
    record.events.map((e) => [e.kind, e.page]),
    [...Array.from({ length: pages }, (_, i) => ["page", i]), ["end", pages - 1]],
  );
  assert.equal(record.events[0].at, 0);
  assert.ok(record.events.every((e, i) => i === 0 || e.at >= record.events[i - 1].at), JSON.stringify(record.events));
  return record;
}

export const status = (session) => session.evaluate(`return document.querySelector(".live-status")?.innerText ?? ""`);

// Opens the first project of the library, recording every notice the page shows from then on
// in `window.__notices`.
export async function openFirstProject(session) {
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
