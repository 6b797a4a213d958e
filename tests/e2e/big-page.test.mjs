// A page of 14400 × 14400 pt, past the web engine's canvas at the scales of the preview (1.6),
// the audience window (2) and the replay (1.4), drawn in all three, and in the preview again
// after a restart.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { bigPagePdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { startChatService } from "./lib/chat-service.mjs";
import { APP_BINARY, eventually, launch, makeHome } from "./lib/harness.mjs";
import { click, setUp, startTalk, waitForText } from "./lib/talk.mjs";
import { ELEMENT } from "./lib/ui.mjs";
import { startVoiceService } from "./voice-service.mjs";

// What the canvas holds a quarter and three quarters across its middle (the page's red and blue
// halves), or null while it has no picture.
const halves = (selector) =>
  `(() => {
     const canvas = document.querySelector(${JSON.stringify(selector)});
     if (!canvas || !canvas.width || !canvas.height) return null;
     const context = canvas.getContext("2d");
     const at = (x) => [...context.getImageData(Math.floor(canvas.width * x), Math.floor(canvas.height / 2), 1, 1).data];
     return { width: canvas.width, height: canvas.height, left: at(0.25), right: at(0.75) };
   })()`;
const drawn = (picture) =>
  picture !== null && picture.left.join() === "255,0,0,255" && picture.right.join() === "0,0,255,255" && picture.width === picture.height;

// Every draw fills a canvas of 16384 × 16384 pixels, some seconds each on a loaded machine: more
// time than the runner's default, inside ctest's.
test("a page too big for a canvas is drawn in the preview, the audience window and the replay", { timeout: 540000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "zemta-big-page-"));
  const path = join(dir, "big.pdf");
  writeFileSync(path, bigPagePdf(14400));
  const chat = await startChatService({ reply: () => "大页。" });
  // The one page dwells until the talk is ended by hand.
  const voice = await startVoiceService({ firstDelayMs: 50, speed: 8, padSeconds: () => 60 });
  const home = makeHome();
  // Kept for the restart; removed at the end.
  const keep = { ...home, dispose: () => {} };
  let app = await launch({ binary: APP_BINARY, home: keep });
  const value = (js) => app.session.evaluate(`return (${js})`);
  const shown = async (selector, what) => {
    const picture = await eventually(
      async () => {
        const found = await value(halves(selector));
        return drawn(found) && found;
      },
      { what: `${what} drawing the page`, timeoutMs: 60000 },
    ).catch(async (failure) => {
      throw new Error(`${failure.message}; it holds ${JSON.stringify(await value(halves(selector)))}`);
    });
    assert.ok(picture.width * picture.height <= 16384 * 16384 && picture.width > 16000, `${what}: ${picture.width} × ${picture.height}`);
  };
  try {
    const { session } = app;
    await setUp(app, voice.url, "wav", { others: { llm: { url: chat.url, model: "script-e2e" } } });
    await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await eventually(() => value(`document.querySelector(".workflow") !== null`), { what: "the workspace" });
    const input = (await session.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
    await session.command("POST", `/element/${input}/value`, { text: path });
    await eventually(() => value(`document.querySelectorAll(".thumbnail").length === 1`), { what: "the page's thumbnail" });
    await shown(".slide-frame canvas", "the preview");

    await click(session, "生成全部");
    await click(session, "生成全部讲稿", ".modal button.primary");
    await waitForText(session, "讲稿已生成");
    const main = await session.windowHandle();
    await startTalk(app, {
      opened: true,
      openAudience: true,
      beforeStart: async () => {
        const audience = await eventually(async () => (await session.windowHandles()).find((h) => h !== main), {
          what: "the audience window",
        });
        await session.switchToWindow(audience);
        await shown(".audience-window canvas", "the audience window");
        await session.switchToWindow(main);
      },
    });
    await click(session, "结束演讲");
    await click(session, "结束并查看概览");
    await waitForText(session, "每一次分享，都有回响。");
    await click(session, "返回准备工作台");
    await click(session, "演讲记录");
    await click(session, "查看回放");
    await shown(".replay-slide canvas", "the replay");

    await app.stop();
    app = await launch({ binary: APP_BINARY, home: keep });
    await eventually(() => value(`document.querySelector(".project-cover") !== null`), { what: "the library", timeoutMs: 60000 });
    await app.session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await shown(".slide-frame canvas", "the preview after a restart");
  } finally {
    await app.stop();
    await chat.close();
    await voice.close();
    home.dispose();
    rmSync(dir, { recursive: true, force: true });
  }
});
