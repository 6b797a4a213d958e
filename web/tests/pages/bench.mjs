// Speed of the library with a large document (50 projects, 500 sessions, about 5 MB of JSON),
// measured in chromium with performance marks: the first render after load_workspace answers,
// and the time from a change (rename, archive) to the save_workspace call being issued.
import { bigDocument } from "./bench-doc.mjs";
import { launch, openPage, serveDist } from "./harness.mjs";

const iterations = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 25);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${sorted.length})`;
}

// Applies one change inside the page and answers how long until the next save was issued.
async function timedChange(page, selector) {
  return page.evaluate(async (target) => {
    const calls = window.__fake.calls;
    const before = calls.length;
    const t0 = performance.now();
    document.querySelector(target).click();
    while (!calls.slice(before).some((c) => c.command === "save_workspace")) await new Promise((r) => setTimeout(r, 1));
    const save = calls.slice(before).find((c) => c.command === "save_workspace");
    await new Promise((r) => setTimeout(r, 50));
    return save.at - t0;
  }, selector);
}

const doc = bigDocument();
console.log(`document: ${(JSON.stringify(doc).length / 1e6).toFixed(2)} MB of JSON, ${doc.projects.length} projects, ${doc.sessions.length} sessions`);

const server = await serveDist();
const browser = await launch();
try {
  const renders = [];
  const validations = [];
  for (let round = 0; round < 7; round++) {
    const page = await openPage(browser.context, server.origin, { stored: doc, recordArgs: false });
    await page.locator(".project-card").first().waitFor();
    renders.push(
      await page.evaluate(() => performance.getEntriesByName("zemta:library-rendered")[0].startTime - window.__fake.answeredAt),
    );
    validations.push(
      await page.evaluate(() => performance.getEntriesByName("zemta:workspace-validated")[0].startTime - window.__fake.answeredAt),
    );
    await page.close();
  }
  console.log(`first library render after load_workspace answered: ${stats(renders)}`);
  console.log(`  of which validating the loaded document: ${stats(validations)}`);

  const page = await openPage(browser.context, server.origin, { stored: doc, recordArgs: false });
  await page.locator(".project-card").first().waitFor();
  await page.waitForTimeout(500);
  const rename = [];
  const archive = [];
  for (let i = 0; i < iterations; i++) {
    await page.getByRole("button", { name: `项目操作：${i === 0 ? "项目 0" : `改名 ${i - 1}`}`, exact: true }).click();
    await page.getByRole("menuitem", { name: "重命名" }).click();
    await page.getByRole("textbox", { name: "演讲名称" }).fill(`改名 ${i}`);
    rename.push(await timedChange(page, '[role="dialog"] button.primary'));
  }
  for (let i = 0; i < iterations; i++) {
    await page.locator(".project-title .icon-btn").nth(1).click();
    await page.getByRole("menuitem", { name: "归档项目" }).waitFor();
    archive.push(await timedChange(page, '[role="menuitem"]:last-child'));
  }
  console.log(`rename → save_workspace issued: ${stats(rename)}`);
  console.log(`archive → save_workspace issued: ${stats(archive)}`);
  console.log(`all changes: ${stats([...rename, ...archive])}`);
  const problems = await page.problems();
  if (problems.length) console.log("problems:", problems);
} finally {
  await browser.close();
  await server.close();
}
