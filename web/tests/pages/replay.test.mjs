import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, openPage, serveDist } from "./harness.mjs";
import { makePdf } from "./pdf-fixtures.mjs";

let server;
let browser;
let seeded;

before(async () => {
  server = await serveDist();
  browser = await launch();
  const page = await openPage(browser.context, server.origin);
  await page.waitForFunction(() => window.__fake.stored);
  seeded = await page.stored();
  await page.close();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the replay of the agent project's first session in a document derived from the seed.
async function openReplay(change = (doc) => doc, config = {}, { context = browser.context, fakeClock = false } = {}) {
  const stored = change(structuredClone(seeded));
  const page = await openPage(context, server.origin, { stored, ...config });
  if (fakeClock) {
    // Time stands still between the test's own steps. The fake clock holds for the whole
    // context, so such a test brings a browser of its own.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.getByRole("button", { name: /场演讲记录/ }).first().click();
  await page.getByRole("button", { name: "查看回放" }).first().click();
  await page.locator(".replay-shell").waitFor();
  return page;
}

const shown = (page) =>
  page.evaluate(() => ({
    chip: document.querySelector(".page-chip").textContent,
    heading: document.querySelector(".transcript-card h3").textContent,
    at: document.querySelector(".transcript-time").textContent,
    text: document.querySelector(".transcript-text").textContent,
    clock: document.querySelector(".replay-clock").textContent,
    selected: document.querySelector(".timeline-event.selected b")?.textContent,
    slide: document.querySelector(".replay-slide h2")?.textContent,
  }));

const seekValue = (page) => page.getByRole("slider", { name: "回放进度" }).getAttribute("aria-valuenow").then(Number);

async function noProblems(page) {
  assert.deepEqual(await page.problems(), []);
  await page.close();
}

describe("replay of the example session", () => {
  it("shows the page, transcript and selection at the example's checkpoints", async () => {
    const page = await openReplay();
    const example = seeded.sessions[0];
    const text = (id) => example.events.find((event) => event.id === id).text;
    assert.deepEqual(await shown(page), {
      chip: "第 1 / 9 页",
      heading: "讲解文字",
      at: "0:00",
      text: text("e1"),
      clock: "0:00 / 3:00",
      selected: "开场 · 从零理解 AI Agent 架构",
      slide: "从零理解 AI Agent 架构",
    });
    await page.locator(".timeline-event", { hasText: "1:30" }).click();
    const atQuestion = await shown(page);
    assert.deepEqual(
      [atQuestion.chip, atQuestion.heading, atQuestion.at, atQuestion.text, atQuestion.selected],
      ["第 5 / 9 页", "讲解文字", "1:05", text("e3"), "观众提问"],
    );
    await page.getByRole("button", { name: "下一个事件" }).click();
    const atAnswer = await shown(page);
    assert.deepEqual([atAnswer.heading, atAnswer.at, atAnswer.clock], ["主播回答", "1:36", "1:36 / 3:00"]);
    await page.getByRole("slider", { name: "回放进度" }).press("End");
    const atEnd = await shown(page);
    assert.deepEqual([atEnd.chip, atEnd.selected, atEnd.clock], ["第 9 / 9 页", "彩排结束", "3:00 / 3:00"]);
    assert.equal(await page.locator(".timeline-event.selected small").textContent(), "本场演讲已完成");
    await page.getByRole("button", { name: "下一个事件" }).click();
    assert.equal(await seekValue(page), 180);
    await page.locator(".event-markers").getByRole("button", { name: "1:30 观众提问", exact: true }).click();
    assert.equal(await seekValue(page), 90);
    await page.getByRole("button", { name: "上一个事件" }).click();
    assert.equal(await seekValue(page), 65);
    await noProblems(page);
  });

  it("filters the timeline while the chip counts every event", async () => {
    const page = await openReplay();
    const titles = () => page.locator(".timeline-list .timeline-event b").allTextContents();
    await page.getByRole("button", { name: "问答", exact: true }).click();
    assert.deepEqual(await titles(), ["观众提问", "主播回答"]);
    await page.getByRole("button", { name: "翻页", exact: true }).click();
    assert.equal((await titles()).length, 4);
    assert.equal(await page.locator(".timeline-panel .card-heading .status-chip").textContent(), "8 个事件");
    await page.getByRole("button", { name: "全部", exact: true }).click();
    assert.equal((await titles()).length, 8);
    await noProblems(page);
  });

  it("plays at each speed, stops exactly at the end and restarts from 0:00", async (t) => {
    const own = await launch();
    t.after(() => own.close());
    const page = await openReplay(undefined, {}, { context: own.context, fakeClock: true });
    const speed = page.getByRole("combobox", { name: "回放速度" });
    for (const [value, perStep] of [["0.5", 0.125], ["1", 0.25], ["1.5", 0.375], ["2", 0.5]]) {
      await page.getByRole("slider", { name: "回放进度" }).press("Home");
      await speed.selectOption(value);
      await page.getByRole("button", { name: "播放回放" }).click();
      await page.clock.runFor(4 * 250);
      await page.getByRole("button", { name: "暂停回放" }).click();
      assert.equal(await seekValue(page), 4 * perStep, `speed ${value}`);
    }
    // Seeking while playing keeps it running; from 178 s at 2× the end comes after 4 steps.
    await page.getByRole("button", { name: "播放回放" }).click();
    await page.getByRole("slider", { name: "回放进度" }).press("End");
    await page.getByRole("slider", { name: "回放进度" }).press("PageDown");
    await page.getByRole("slider", { name: "回放进度" }).press("PageDown");
    assert.equal(await seekValue(page), 178);
    await page.clock.runFor(10 * 250);
    assert.equal(await seekValue(page), 180);
    await page.getByRole("button", { name: "播放回放" }).waitFor();
    assert.equal((await shown(page)).clock, "3:00 / 3:00");
    await page.getByRole("button", { name: "播放回放" }).click();
    assert.equal((await shown(page)).clock, "0:00 / 3:00");
    await page.getByRole("button", { name: "暂停回放" }).click();
    await noProblems(page);
  });

  it("goes back to the history it came from", async () => {
    const page = await openReplay();
    await page.getByRole("button", { name: "返回演讲记录" }).click();
    await page.getByRole("button", { name: "查看回放" }).waitFor();
    await noProblems(page);
  });
});

describe("replay of other records", () => {
  it("draws the record's own PDF page at scale 1.4 and follows the current page", async () => {
    // Nine pages of text, but the fifth is one filled lavender rectangle over its middle.
    const pages = Array.from({ length: 9 }, (_, i) => (i === 4 ? [] : [`Page ${i + 1}`]));
    const pdf = Buffer.from(makePdf(pages)).toString("base64");
    const page = await openReplay(
      (doc) => {
        doc.sessions[0].pdfAssetId = "deck-at-the-time";
        return doc;
      },
      { pdfs: { "deck-at-the-time": pdf } },
    );
    // The middle pixel: opaque white on a text page, lavender on the fifth.
    const middleIs = (rgb) =>
      page.waitForFunction((wanted) => {
        const canvas = document.querySelector(".replay-slide canvas");
        if (!canvas?.width) return false;
        const [r, g, b, a] = canvas.getContext("2d").getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
        return a === 255 && [r, g, b].every((v, i) => Math.abs(v - wanted[i]) < 8);
      }, rgb);
    await middleIs([255, 255, 255]);
    assert.equal(await page.locator(".replay-slide .sample-slide").count(), 0);
    // The pages are 800 × 450 points: the viewport at scale 1.4 is 1120 × 630.
    assert.deepEqual(
      await page.evaluate(() => [document.querySelector(".replay-slide canvas").width, document.querySelector(".replay-slide canvas").height]),
      [1120, 630],
    );
    await page.locator(".timeline-event", { hasText: "1:05" }).click();
    await middleIs([153, 140, 230]);
    assert.equal((await shown(page)).chip, "第 5 / 9 页");
    await noProblems(page);
  });

  it("says so when the record's PDF is gone, and still replays the events", async () => {
    const page = await openReplay(
      (doc) => {
        doc.sessions[0].pdfAssetId = "removed-deck";
        return doc;
      },
      { replies: { load_pdf: { error: "PDF 文件不存在" } } },
    );
    await page.getByText("历史 PDF 暂不可用，仍可查看文字和事件记录。").waitFor();
    assert.deepEqual(
      (await page.calls("load_pdf")).map((call) => call.args),
      [{ id: "removed-deck" }],
    );
    await page.locator(".timeline-event", { hasText: "1:36" }).click();
    assert.equal((await shown(page)).heading, "主播回答");
    await noProblems(page);
  });

  it("shows page 1 without transcript for a record without events; steps go to 0 and the end", async () => {
    const page = await openReplay((doc) => {
      doc.sessions[0].events = [];
      doc.sessions[0].duration = 42;
      return doc;
    });
    const state = await shown(page);
    assert.deepEqual(
      [state.chip, state.heading, state.at, state.text, state.selected],
      ["第 1 / 9 页", "讲解文字", "0:00", "本场暂无讲解文字", undefined],
    );
    await page.getByRole("button", { name: "下一个事件" }).click();
    assert.equal(await seekValue(page), 42);
    await page.getByRole("button", { name: "上一个事件" }).click();
    assert.equal(await seekValue(page), 0);
    await page.getByRole("button", { name: "问答", exact: true }).click();
    assert.equal(await page.locator(".timeline-list .timeline-event").count(), 0);
    await noProblems(page);
  });

  it("lists a long record in order while scrolling through it, under each filter", async () => {
    const kinds = ["page", "question", "pause", "answer"];
    const page = await openReplay((doc) => {
      const record = doc.sessions[0];
      record.duration = 3000;
      record.events = Array.from({ length: 3000 }, (_, i) => ({
        id: `l${i}`,
        at: i,
        kind: kinds[i % 4],
        page: 0,
        text: i % 7 ? "一段讲解文字。".repeat(i % 12) : "",
        title: `事件 ${i}`,
      }));
      return doc;
    });
    const list = page.locator(".timeline-list");
    // Titles shown after scrolling the list to a fraction of its height, checked as a run in order.
    const shownAt = async (fraction) => {
      await list.evaluate((element, f) => (element.scrollTop = f * (element.scrollHeight - element.clientHeight)), fraction);
      await page.waitForTimeout(100);
      return list.evaluate((element) => {
        const box = element.getBoundingClientRect();
        return [...element.querySelectorAll(".timeline-event")]
          .filter((entry) => {
            const r = entry.getBoundingClientRect();
            return r.bottom > box.top && r.top < box.bottom;
          })
          .map((entry) => Number(entry.querySelector("b").textContent.slice(3)));
      });
    };
    for (const [filter, step, last] of [["全部", 1, 2999], ["问答", 2, 2999]]) {
      await page.getByRole("button", { name: filter, exact: true }).click();
      for (const fraction of [0, 0.5, 1]) {
        const titles = await shownAt(fraction);
        assert.ok(titles.length > 3, `${filter} at ${fraction}: ${titles}`);
        titles.forEach((title, i) => i && assert.equal(title - titles[i - 1], step, `${filter} at ${fraction}: ${titles}`));
        if (fraction === 1) assert.equal(titles.at(-1), last);
      }
    }
    await page.locator(".timeline-event", { hasText: "事件 2997" }).click();
    assert.equal(await seekValue(page), 2997);
    assert.equal((await shown(page)).selected, "事件 2997");
    await noProblems(page);
  });

  it("draws 演讲结束 for a page beyond the recorded slides", async () => {
    const page = await openReplay((doc) => {
      doc.sessions[0].slides = doc.sessions[0].slides.slice(0, 2);
      return doc;
    });
    await page.locator(".timeline-event", { hasText: "0:30" }).click();
    const state = await shown(page);
    assert.deepEqual([state.chip, state.slide], ["第 4 / 2 页", "演讲结束"]);
    await noProblems(page);
  });
});
