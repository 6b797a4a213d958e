// Speed of the model services page in chromium, with 50 connections against the three seeded
// ones in the same run (their rounds alternate, so the machine's load weighs on both alike):
// - from a real click on the navigation entry to the next frame painted (and how many cards it
//   holds), and to every card in the page and laid out;
// - how the page answers while an LLM test waits on a slow answer (held back until the probes
//   are done): a real click
//   opening the editor and real keystrokes in its name field, each to the next frame painted,
//   the keystrokes also with the dialog overlay's backdrop blur switched off, which shows the
//   page's own share (software compositing redraws the blur on every frame);
// - what the test's answer redraws of the grid, and the has_credential calls made.
import { load, stats, withSeededBrowser } from "./bench-common.mjs";
import { openPage } from "./harness.mjs";

const rounds = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 15);

function fifty(base) {
  const types = ["LLM", "ASR", "TTS"];
  const connections = Array.from({ length: 50 }, (_, i) => ({
    id: String(1700000000000 + i),
    name: `连接 ${i}`,
    type: types[i % 3],
    vendor: "OpenAI 兼容接口",
    url: `http://127.0.0.1:${9000 + i}/v1`,
    model: `model-${i}`,
    ...(i % 3 === 2 ? { voice: "alloy", protocol: i % 2 ? "chat-audio-output" : "audio-speech" } : {}),
  }));
  return { ...base, connections, bindings: { script: connections[0].id, qa: "", asr: connections[1].id, tts: connections[2].id } };
}

// Arms a probe for the next trusted `type` event: the time from the event to the next frame
// painted (a frame's callback, then the task after its rendering), and, when `cards` is given,
// to that many cards in the page with layout done.
const arm = (page, type, cards) =>
  page.evaluate(
    ({ type, cards }) => {
      const probe = { painted: null, complete: cards === null ? 0 : null };
      window.__probe = probe;
      addEventListener(
        type,
        (event) => {
          const t0 = event.timeStamp;
          requestAnimationFrame(() =>
            setTimeout(() => {
              probe.painted = performance.now() - t0;
              probe.cardsPainted = document.querySelectorAll(".connection-card").length;
            }, 0),
          );
          if (cards === null) return;
          const done = () => {
            if (document.querySelectorAll(".connection-card").length !== cards) return false;
            document.body.offsetHeight;
            probe.complete = performance.now() - t0;
            return true;
          };
          if (!done()) new MutationObserver((_, observer) => done() && observer.disconnect()).observe(document.body, { childList: true, subtree: true });
        },
        { capture: true, once: true },
      );
    },
    { type, cards },
  );

const probed = (page) =>
  page.waitForFunction(() => window.__probe.painted !== null && window.__probe.complete !== null).then(() => page.evaluate(() => window.__probe));

const nav = (page, name) => page.getByRole("button", { name, exact: true });

console.log(`at the start: ${load()}`);
await withSeededBrowser(async ({ browser, origin, seeded }) => {
  const cases = [];
  for (const [name, stored] of [
    ["3 connections (seed)", seeded],
    ["50 connections", fifty(seeded)],
  ]) {
    const page = await openPage(browser.context, origin, { stored, recordArgs: false });
    await page.locator(".project-card").first().waitFor();
    // The LLM test's answer waits until the bench lets it go.
    await page.evaluate(() => {
      window.__fake.answers.complete_text = () => new Promise((resolve) => (window.__fake.releaseAnswer = () => resolve("OK.")));
    });
    cases.push({ name, page, count: stored.connections.length, painted: [], complete: [], firstFrame: [] });
  }
  await cases[0].page.waitForTimeout(300);

  for (let round = 0; round < rounds; round++) {
    for (const c of cases) {
      await c.page.bringToFront();
      await arm(c.page, "click", c.count);
      await nav(c.page, "模型服务").click();
      const probe = await probed(c.page);
      c.painted.push(probe.painted);
      c.complete.push(probe.complete);
      c.firstFrame.push(probe.cardsPainted);
      await nav(c.page, "演讲项目").click();
      await c.page.locator(".project-card").first().waitFor();
      await c.page.waitForTimeout(50);
    }
  }
  for (const c of cases) {
    console.log(`${c.name}: navigation click → next frame painted: ${stats(c.painted)}`);
    console.log(`  cards in that frame: ${Math.min(...c.firstFrame)} to ${Math.max(...c.firstFrame)} of ${c.count}`);
    console.log(`  navigation click → all ${c.count} cards in the page and laid out: ${stats(c.complete)}`);
  }

  for (const c of cases) {
    const { page } = c;
    await page.bringToFront();
    const credentialCalls = async () => (await page.calls("has_credential")).length;
    await nav(page, "模型服务").click();
    await page.locator(".connection-card").nth(c.count - 1).waitFor();
    const openingCalls = await credentialCalls();

    // An LLM test whose answer is held back; while it waits, the editor opens and takes typing.
    await page.evaluate(() => {
      const grid = document.querySelector(".connection-grid");
      window.__gridChanges = 0;
      new MutationObserver((records) => (window.__gridChanges += records.length)).observe(grid, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
    });
    await page.getByRole("button", { name: "测试连接" }).first().click();
    const opens = [];
    const keys = [];
    const unblurred = [];
    const type = async (into, count) => {
      for (let key = 0; key < count; key++) {
        await arm(page, "keydown", null);
        await page.keyboard.press("x");
        into.push((await probed(page)).painted);
      }
    };
    for (let round = 0; round < 4; round++) {
      await arm(page, "click", null);
      await page.locator(".connection-card .text-btn").first().click();
      opens.push((await probed(page)).painted);
      await page.getByRole("dialog").getByLabel("连接名称").focus();
      await type(keys, 4);
      const noBlur = await page.addStyleTag({ content: '[data-slot="dialog-overlay"] { backdrop-filter: none !important; }' });
      await type(unblurred, 4);
      await noBlur.evaluate((element) => element.remove());
      await page.getByRole("dialog").getByRole("button", { name: "关闭" }).first().click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
    }
    const testRunning = await page.evaluate(() => typeof window.__fake.releaseAnswer === "function" && !document.body.textContent.includes("模型连接验证成功"));
    const editorCalls = (await credentialCalls()) - openingCalls;
    const before = await page.evaluate(() => window.__gridChanges);
    await page.evaluate(() => window.__fake.releaseAnswer());
    await page.getByText("模型连接验证成功").waitFor();
    await page.waitForTimeout(100);
    const redrawn = (await page.evaluate(() => window.__gridChanges)) - before;

    console.log(`${c.name}, while an LLM test waits for its answer${testRunning ? "" : " (NOT the case: the test was not waiting)"}:`);
    console.log(`  click opening the editor → next frame painted: ${stats(opens)}`);
    console.log(`  keystroke in the name field → next frame painted: ${stats(keys)}`);
    console.log(`  the same without the overlay's backdrop blur: ${stats(unblurred)}`);
    console.log(`  has_credential calls: ${openingCalls} on opening the page, ${editorCalls} for ${opens.length} editor openings`);
    console.log(`  changes to the grid when the answer arrived: ${redrawn}`);
    const problems = await page.problems();
    if (problems.length) console.log("problems:", problems);
    await page.close();
  }
});
console.log(`at the end: ${load()}`);
