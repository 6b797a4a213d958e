// A three-page talk presented by the real program with synthesised speech from a loopback
// service: narration, automatic page turns, the audience window, the summary and the stored
// session record; the controls and failures against the same service.

import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, test } from "node:test";

import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";
import { click, deck, setUp, startTalk, status, storedTalk, storedWorkspace, text, waitForText } from "./lib/talk.mjs";
import { startVoiceService } from "./voice-service.mjs";

async function withTalk(serviceOptions, format, run) {
  const service = await startVoiceService(serviceOptions);
  const app = await launch({ binary: APP_BINARY });
  try {
    await setUp(app, service.url, format);
    await run(app, service);
  } finally {
    await app.stop();
    await service.close();
  }
}

const nextPage = (session) => session.evaluate(`document.querySelector('button[aria-label="下一页"]').click(); return true;`);
const spoken = (service) => service.requests.map((r) => r.json.input ?? r.json.messages.at(-1).content);

describe("a whole talk", () => {
  for (const [format, path] of [
    ["mp3", "/v1/audio/speech"],
    ["wav", "/v1/chat/completions"],
    ["pcm16", "/v1/chat/completions"],
  ]) {
    test(`presents every page with ${format} speech and stores the session`, async () => {
      await withTalk({}, format, async (app, service) => {
        const { session } = app;
        const main = await session.windowHandle();
        let audience;
        // The audience window writes down every text it shows from before the start, so a page
        // that goes by between two looks from here is still seen.
        const watchAudience = async () => {
          audience = await eventually(async () => (await session.windowHandles()).find((h) => h !== main), {
            what: "the audience window",
          });
          await session.switchToWindow(audience);
          await session.evaluate(`
            window.__shownTexts = [];
            const note = () => window.__shownTexts.push(document.body.innerText);
            note();
            new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
            return true;`);
          await session.switchToWindow(main);
        };
        await startTalk(app, { openAudience: true, beforeStart: watchAudience });
        const shown = new Set();
        await eventually(
          async () => {
            await session.switchToWindow(audience);
            const slides = await session.evaluate(`return window.__shownTexts.splice(0)`);
            await session.switchToWindow(main);
            for (const slide of slides) deck.forEach((page, i) => slide.includes(page.title) && shown.add(i));
            return (await text(session)).includes("每一次分享，都有回响。");
          },
          { timeoutMs: 90000, what: "the summary" },
        );
        assert.deepEqual([...shown].sort(), [0, 1, 2], "the audience window followed every page");
        assert.match(await text(session), /3 \/ 3/);
        assert.deepEqual(spoken(service), deck.map((page) => page.script));
        assert.ok(service.requests.every((r) => r.path === path));

        await storedTalk(app, deck.length);
      });
    });
  }
});

describe("controls and failures", () => {
  test("pause and resume restart the page; a service error shows and pauses; ending early cancels the job", async () => {
    // Slow enough that every page is still streaming when the controls are used.
    const options = { speed: 0.5, failWhen: (t) => t === deck[1].script };
    await withTalk(options, "pcm16", async (app, service) => {
      const { session } = app;
      await startTalk(app);
      await eventually(() => service.requests[0]?.pieces.length >= 2, { what: "the first page streaming" });
      await click(session, "暂停讲解");
      assert.match(await status(session), /主讲已暂停/);
      await eventually(() => service.requests[0].closedEarly, { what: "the paused job's connection closed" });
      await click(session, "继续讲解");
      await eventually(() => service.requests.length === 2, { what: "the page requested again" });
      assert.deepEqual(spoken(service), [deck[0].script, deck[0].script]);

      await nextPage(session);
      await waitForText(session, "流中错误 · ", 30000);
      assert.match(await status(session), /主讲已暂停/);
      assert.equal(await session.evaluate(`return document.querySelector(".live-status + .action-error")?.getAttribute("role")`), "alert");
      assert.equal(service.requests[1].closedEarly, true, "the page turn cancelled the resumed job");

      await nextPage(session);
      await click(session, "继续讲解");
      await eventually(() => service.requests.length === 4 && service.requests[3].pieces.length >= 1, { what: "the last page streaming" });
      await sleep(300);
      await click(session, "结束演讲");
      await click(session, "结束并查看概览");
      await eventually(() => service.requests[3].closedEarly, { what: "the ended job's connection closed", timeoutMs: 10000 });
      await waitForText(session, "每一次分享，都有回响。");
      const record = storedWorkspace(app).sessions.find((s) => s.mode === "本机主讲");
      assert.deepEqual(
        record.events.map((e) => e.kind),
        ["page", "pause", "resume", "page", "page", "resume", "end"],
      );
    });
  });
});
