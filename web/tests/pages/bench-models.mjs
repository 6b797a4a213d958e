// Speed of the model services page in chromium with 50 connections: from the navigation click to
// the grid drawn and laid out, against the same page with the three seeded connections; then
// how quickly the page answers (opening the editor) while a connection test is under way.
import { launch, openPage, serveDist } from "./harness.mjs";

const rounds = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 15);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${sorted.length})`;
}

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

// Clicks the navigation entry and answers the time until the grid is committed and laid out.
const timedOpen = (page, count) =>
  page.evaluate(async (expected) => {
    const start = performance.now();
    document.querySelector('button[aria-label="模型服务"]').click();
    while (document.querySelectorAll(".connection-card").length !== expected) await Promise.resolve().then(() => new Promise((r) => setTimeout(r, 0)));
    document.body.offsetHeight;
    const shown = performance.now() - start;
    document.querySelector('button[aria-label="演讲项目"]').click();
    while (!document.querySelector(".project-card")) await new Promise((r) => setTimeout(r, 0));
    return shown;
  }, count);

const server = await serveDist();
const browser = await launch();
try {
  const first = await openPage(browser.context, server.origin);
  await first.waitForFunction(() => window.__fake.stored);
  const seeded = await first.stored();
  await first.close();

  for (const [name, stored] of [
    ["3 connections (seed)", seeded],
    ["50 connections", fifty(seeded)],
  ]) {
    const page = await openPage(browser.context, server.origin, {
      stored,
      recordArgs: false,
      replies: { complete_text: { value: "OK." } },
      delays: { complete_text: 3000 },
    });
    await page.locator(".project-card").first().waitFor();
    await page.waitForTimeout(300);
    const opens = [];
    for (let i = 0; i < rounds; i++) opens.push(await timedOpen(page, stored.connections.length));
    console.log(`${name}: page drawn after the navigation click: ${stats(opens)}`);

    // With a test under way (its answer held back 3 s), open and close the editor.
    await page.getByRole("button", { name: "模型服务", exact: true }).click();
    await page.getByRole("button", { name: "测试连接" }).first().click();
    const answers = [];
    for (let i = 0; i < rounds; i++) {
      answers.push(
        await page.evaluate(async () => {
          const start = performance.now();
          document.querySelectorAll(".connection-card .text-btn")[0].click();
          while (!document.querySelector('[role="dialog"]')) await new Promise((r) => setTimeout(r, 0));
          const shown = performance.now() - start;
          document.querySelector('[role="dialog"] .modal-close').click();
          while (document.querySelector('[role="dialog"]')) await new Promise((r) => setTimeout(r, 0));
          return shown;
        }),
      );
    }
    console.log(`  editor opened while a test runs: ${stats(answers)}`);
    const problems = await page.problems();
    if (problems.length) console.log("problems:", problems);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
