// Typing in the script editor of a big document (about 5 MB of JSON), in chromium: from each
// keystroke to the save_workspace call it causes being issued.
import { bigDocument } from "./bench-doc.mjs";
import { launch, openPage, serveDist } from "./harness.mjs";

const keys = Number(process.env.ZEMTA_BENCH_KEYS ?? 60);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${sorted.length})`;
}

const doc = bigDocument();
console.log(`document: ${(JSON.stringify(doc).length / 1e6).toFixed(2)} MB of JSON`);
const server = await serveDist();
const browser = await launch();
try {
  const page = await openPage(browser.context, server.origin, { stored: doc, recordArgs: false });
  await page.locator(".project-cover").first().click();
  const editor = page.getByRole("textbox", { name: "当前页讲稿" });
  await editor.click();
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    window.__keys = [];
    document.addEventListener("keydown", () => window.__keys.push(performance.now()), true);
  });
  for (let i = 0; i < keys; i++) {
    await page.keyboard.press(i % 2 ? "a" : "b");
    await page.waitForTimeout(100);
  }
  await page.waitForTimeout(500);
  const latencies = await page.evaluate(() => {
    const saves = window.__fake.calls.filter((c) => c.command === "save_workspace").map((c) => c.at);
    return window.__keys.map((t) => saves.find((s) => s >= t) - t).filter((v) => Number.isFinite(v));
  });
  console.log(`keystroke → save_workspace issued: ${stats(latencies)}   (floor: 16 ms median, 50 ms p95)`);
  const problems = await page.problems();
  if (problems.length) console.log("problems:", problems);
} finally {
  await browser.close();
  await server.close();
}
