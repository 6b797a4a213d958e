// A page of 14400 × 14400 pt, far past what a screen shows at the scales of the preview (1.6),
// the audience window (2) and the replay (1.4), drawn in all three at the screen's size, and in
// the preview again after a restart, with the web processes' memory held to that of a normal page.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { bigPagePdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { startChatService } from "./lib/chat-service.mjs";
import { APP_BINARY, eventually, launch, makeHome, programPid, webProcesses } from "./lib/harness.mjs";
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

// The highest resident memory a process has reached.
const peakBytes = (pid) => Number(/^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
// A window's page with a normal slide stays well under this; one canvas at the engine's limit is
// a gigabyte by itself.
const memoryBound = 1e9;

test("a page far bigger than the screen is drawn in the preview, the audience window and the replay at the screen's size", { timeout: 540000 }, async () => {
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
  // Every web process of the program, over its whole life so far.
  const withinMemory = async (what) => {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const peaks = webProcesses(pid).map((web) => [web, peakBytes(web)]);
    assert.ok(peaks.length > 0, "the web processes");
    console.log(`${what}: the web processes' peaks ${peaks.map(([, peak]) => `${(peak / 1024 ** 2).toFixed(0)} MiB`).join(", ")}`);
    for (const [web, peak] of peaks) assert.ok(peak < memoryBound, `${what}: the web process ${web} reached ${(peak / 1024 ** 2).toFixed(0)} MiB`);
  };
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
    // The longer side of the screen (Xvfb's, at one pixel per pixel), not the page's 28800 px.
    const side = await value(`Math.max(screen.width, screen.height) * devicePixelRatio`);
    assert.equal(side, 1920);
    assert.deepEqual([picture.width, picture.height], [side, side], what);
    await withinMemory(what);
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
