// The rehearse and live steps in chromium with the in-memory bridge: the readiness check, the
// start of the talk, narration page by page with real decoding and Web Audio, the controls, the
// recorder and the record handed to the app shell.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, openPage, serveDist } from "./harness.mjs";

let server;
let browser;
let seed;

before(async () => {
  server = await serveDist();
  browser = await launch();
  const first = await openPage(browser.context, server.origin);
  await first.waitForFunction(() => window.__fake.stored);
  seed = await first.stored();
  await first.close();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const slides = [
  { title: "开场", script: "第一页讲稿" },
  { title: "架构", script: "第二页讲稿" },
  { title: "总结", script: "第三页讲稿" },
];

// The seed with a streamed PCM16 speech connection and a three-page first project on page 2.
function documentWith({ tts = {}, bindTts = true, page = 1, meetingUrl = "" } = {}) {
  const doc = structuredClone(seed);
  const connection = doc.connections.find((c) => c.id === "tts");
  Object.assign(connection, { protocol: "chat-audio-output", streamEncoding: "pcm16", sampleRate: 24000, channels: 1, voice: "alloy", ...tts });
  if (!bindTts) doc.bindings.tts = "";
  Object.assign(doc.projects[0].data, { slides, page, meetingUrl, pdfAssetId: "", pdfName: "" });
  return doc;
}

// Base64 pieces of PCM16 silence lasting `seconds` at 24 kHz mono.
function pcmPieces(seconds, pieces = 3) {
  const bytes = Buffer.alloc(Math.round(seconds * 24000) * 2);
  const size = Math.ceil(bytes.length / pieces);
  return Array.from({ length: pieces }, (_, i) => bytes.subarray(i * size, (i + 1) * size).toString("base64"));
}

async function openRehearsal(config) {
  const page = await openPage(browser.context, server.origin, { credentials: ["tts"], ...config });
  await page.locator(".project-cover").first().click();
  await page.getByRole("button", { name: "进入彩排" }).click();
  await page.locator(".rehearsal").waitFor();
  return page;
}

const chips = (page) =>
  page.locator(".check-card").evaluateAll((cards) =>
    cards.map((card) => [card.querySelector(".status-chip")?.textContent ?? "spinner", card.classList.contains("check-failed")]),
  );
const startButton = (page) => page.getByRole("button", { name: "从当前页主讲" });

async function passCheck(page) {
  await page.getByRole("button", { name: "运行彩排检查" }).click();
  await page.waitForFunction(
    () => !document.querySelector(".check-card .spinner") && document.querySelector(".check-card .status-chip").textContent !== "待检查",
  );
}

async function noProblems(page) {
  assert.deepEqual(await page.problems(), []);
  await page.close();
}

describe("rehearsal check", () => {
  it("reads every item as the table says", async () => {
    const cases = [
      ["a passing setup", {}, ["讲稿齐全", false], ["已配置", false]],
      ["no stored key", { credentials: [] }, ["讲稿齐全", false], ["缺少 API Key", true]],
      ["no voice anywhere", { stored: documentWith({ tts: { voice: " " } }) }, ["讲稿齐全", false], ["缺少音色", true]],
      ["no speech connection bound", { stored: documentWith({ bindTts: false }) }, ["讲稿齐全", false], ["缺少语音连接", true]],
    ];
    for (const [name, config, scripts, tts] of cases) {
      const page = await openRehearsal({ stored: documentWith(), ...config });
      assert.deepEqual((await chips(page)).map(([text]) => text), ["待检查", "待检查", "待检查", "待检查"], name);
      await passCheck(page);
      assert.deepEqual(await chips(page), [scripts, tts, ["需手动确认", true], ["未填写（可选）", false]], name);
      const asked = await page.calls("has_credential");
      assert.deepEqual(asked.map((c) => c.args), name.startsWith("no speech") ? [] : [{ id: "tts" }], name);
      await page.getByLabel("我已确认会议中能听到主播声音").check();
      assert.equal(await startButton(page).isEnabled(), !tts[1], name);
      await noProblems(page);
    }
  });

  it("judges the meeting link on its trimmed text and keeps it as typed", async () => {
    const page = await openRehearsal({ stored: documentWith() });
    await page.getByLabel("我已确认会议中能听到主播声音").check();
    const link = page.getByPlaceholder("粘贴本项目会议链接");
    for (const [typed, status, failed] of [
      ["  https://meet.example.com/r/42 ", "链接格式有效", false],
      ["ftp://files.example.com/talk", "链接格式无效", true],
      ["会议室 3", "链接格式无效", true],
      ["", "未填写（可选）", false],
    ]) {
      await link.fill(typed);
      assert.equal(await page.locator(".check-card .status-chip").first().textContent(), "待检查", "an edit clears the check");
      await passCheck(page);
      assert.deepEqual((await chips(page))[3], [status, failed], typed);
      assert.equal(await startButton(page).isEnabled(), !failed, typed);
      await page.waitForFunction((value) => window.__fake.stored.projects[0].data.meetingUrl === value, typed);
    }
    await noProblems(page);
  });

  it("asks for another check after the voice or the group changes, not after the box", async () => {
    const page = await openRehearsal({ stored: documentWith() });
    await passCheck(page);
    await page.getByLabel("我已确认会议中能听到主播声音").check();
    assert.equal(await startButton(page).isEnabled(), true, "ticking after the check is enough");

    await page.getByLabel("主讲音色 ID").fill("nova");
    assert.equal(await page.getByLabel("我已确认会议中能听到主播声音").isChecked(), false);
    assert.deepEqual((await chips(page)).map(([text]) => text), ["待检查", "待检查", "待检查", "待检查"]);
    assert.equal(await startButton(page).isEnabled(), false);
    await passCheck(page);
    await page.getByLabel("我已确认会议中能听到主播声音").check();
    assert.equal(await startButton(page).isEnabled(), true);

    await page.getByPlaceholder("填写关联提问群标识（可选）").fill("oc_123");
    assert.equal(await startButton(page).isEnabled(), false);
    await noProblems(page);
  });

  it("shows a notice when the key cannot be read, and opens the audience window from the share plan", async () => {
    const page = await openRehearsal({ stored: documentWith(), credentialFailure: "本地凭据读取失败" });
    await page.getByRole("button", { name: "运行彩排检查" }).click();
    await page.getByText("无法读取语音服务配置，请重试").waitFor();
    assert.deepEqual((await chips(page)).map(([text]) => text), ["待检查", "待检查", "待检查", "待检查"]);

    await page.getByRole("button", { name: "查看共享说明" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "让观众看到正确的画面" }).waitFor();
    await dialog.getByRole("button", { name: "打开演示窗口" }).click();
    await page.waitForFunction(() => window.__fake.opened === 1);
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByRole("button", { name: "关闭共享说明" }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "打开演示窗口" }).click();
    await page.waitForFunction(() => window.__fake.opened === 2);
    await noProblems(page);
  });
});

async function startTalk(config) {
  const page = await openRehearsal({ stored: documentWith(), ...config });
  await passCheck(page);
  await page.getByLabel("我已确认会议中能听到主播声音").check();
  await startButton(page).click();
  await page.getByText("主讲控制台").waitFor();
  return page;
}

const status = (page) => page.locator(".live-status > span").nth(1).textContent();
const storedSessions = (page) => page.evaluate(() => window.__fake.stored.sessions);

describe("live console", () => {
  it("narrates from the current page to the end, turning pages by itself, and stores the record", async () => {
    const page = await startTalk({ speech: { chunks: pcmPieces(0.3), firstDelayMs: 150, gapMs: 20 } });
    await page.getByRole("heading", { name: "每一次分享，都有回响。" }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator(".summary-grid strong").first().textContent(), "2 / 3");
    const jobs = await page.evaluate(() => window.__fake.jobs.map((j) => [j.text, j.voice, j.cancelled]));
    assert.deepEqual(jobs, [
      ["第二页讲稿", "alloy", true],
      ["第三页讲稿", "alloy", true],
    ]);
    await page.waitForFunction(() => window.__fake.stored.sessions[0]?.mode === "本机主讲");
    const [record] = await storedSessions(page);
    assert.deepEqual(
      record.events.map((e) => [e.kind, e.page, e.title]),
      [
        ["page", 1, "第 2 页 · 架构"],
        ["page", 2, "第 3 页 · 总结"],
        ["end", 2, "演讲结束"],
      ],
    );
    assert.equal(record.events[0].at, 0);
    assert.ok(record.events.every((e, i) => i === 0 || e.at >= record.events[i - 1].at));
    assert.ok(record.duration >= 1);
    assert.equal(record.slides.length, 3);
    assert.equal((await page.evaluate(() => window.__fake.presentation)).page, 2);
    assert.equal(await page.locator(".workflow .step.selected").textContent(), "准备内容01");
    await page.getByRole("button", { name: "返回准备工作台" }).click();
    await noProblems(page);
  });

  it("pauses, resumes from the page's start, takes over, reports a failure and pauses", async () => {
    const page = await startTalk({ speech: "manual" });
    assert.equal(await status(page), "正在合成语音");
    assert.equal(await page.locator(".live-time").textContent().then((t) => t.includes("首包")), false);
    await page.getByRole("button", { name: "暂停讲解" }).click();
    assert.equal(await status(page), "主讲已暂停");
    await page.getByRole("button", { name: "继续讲解" }).click();
    await page.getByRole("button", { name: "人工接管" }).click();
    await page.getByRole("button", { name: "继续讲解" }).click();
    await page.getByRole("button", { name: "人工接管" }).click();
    await page.getByRole("button", { name: "人工接管" }).click();
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByRole("button", { name: "继续讲解" }).click();
    await page.waitForFunction(() => window.__fake.jobs.length === 4);
    await page.evaluate(() => window.__fake.send(3, { kind: "error", message: "语音合成失败：服务返回 503" }));
    await page.getByRole("alert").filter({ hasText: "语音合成失败：服务返回 503" }).waitFor();
    assert.equal(await status(page), "主讲已暂停");
    const jobs = await page.evaluate(() => window.__fake.jobs.map((j) => [j.text, j.cancelled]));
    assert.deepEqual(jobs, [
      ["第二页讲稿", true],
      ["第二页讲稿", true],
      ["第二页讲稿", true],
      ["第三页讲稿", true],
    ]);

    await page.getByRole("button", { name: "结束演讲" }).click();
    await page.getByRole("button", { name: "结束并查看概览" }).click();
    await page.waitForFunction(() => window.__fake.stored.sessions[0]?.mode === "本机主讲");
    const [record] = await storedSessions(page);
    assert.deepEqual(
      record.events.map((e) => [e.kind, e.page, e.title, e.text]),
      [
        ["page", 1, "第 2 页 · 架构", "第二页讲稿"],
        ["pause", 1, "暂停讲解", ""],
        ["resume", 1, "继续讲解", "第二页讲稿"],
        ["takeover", 1, "人工接管", ""],
        ["resume", 1, "继续讲解", "第二页讲稿"],
        ["takeover", 1, "人工接管", ""],
        ["takeover", 1, "人工接管", ""],
        ["page", 2, "第 3 页 · 总结", "第三页讲稿"],
        ["resume", 2, "继续讲解", "第三页讲稿"],
        ["end", 2, "演讲结束", ""],
      ],
    );
    assert.equal(await page.locator(".summary-grid strong").first().textContent(), "2 / 3");
    await noProblems(page);
  });

  it("counts the clock only while narrating and shows the timings once sound starts", async () => {
    const page = await startTalk({ speech: "manual" });
    await page.evaluate((chunks) => chunks.forEach((data) => window.__fake.send(0, { kind: "audio", data })), pcmPieces(3, 2));
    await page.locator(".live-time", { hasText: "首包" }).waitFor();
    assert.equal(await status(page), "正在讲解");
    // The pulse animates nothing the main thread must repaint each frame: a speech message
    // arriving meanwhile would wait behind the paint, and after a stall that lengthens the gap.
    const pulse = await page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect.target?.classList.contains("pulse"))
        .flatMap((a) => a.effect.getKeyframes().flatMap((k) => Object.keys(k)))
        .filter((key) => !["offset", "computedOffset", "easing", "composite"].includes(key)),
    );
    assert.ok(pulse.length > 0, "the dot pulses while sound plays");
    assert.deepEqual([...new Set(pulse)], ["opacity"]);
    assert.match(await page.locator(".live-time").textContent(), /^本页播报首包 \d+ ms · 首播 \d+ ms0:0\d$/);
    await page.waitForFunction(() => document.querySelector(".live-time").textContent.endsWith("0:01"), null, { timeout: 3000 });
    await page.getByRole("button", { name: "暂停讲解" }).click();
    await page.waitForTimeout(1300);
    assert.match(await page.locator(".live-time").textContent(), /0:01$/);
    await noProblems(page);
  });

  it("stores the record and returns to the library when the speaker leaves during the talk", async () => {
    const page = await startTalk({ speech: "manual" });
    await page.getByRole("button", { name: "结束演讲" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();
    assert.equal(await status(page), "正在合成语音", "closing the end dialog leaves the talk running");
    await page.getByRole("button", { name: "返回项目列表", exact: true }).click();
    await page.getByRole("heading", { name: "当前演讲仍在进行" }).waitFor();
    await page.getByRole("button", { name: "留在当前演讲" }).click();
    await page.getByRole("button", { name: "返回项目列表", exact: true }).click();
    await page.getByRole("button", { name: "结束并返回项目列表" }).click();
    await page.locator(".project-card").first().waitFor();
    await page.waitForFunction(() => window.__fake.stored.sessions[0]?.mode === "本机主讲");
    const [record] = await storedSessions(page);
    assert.deepEqual(record.events.map((e) => e.kind), ["page", "end"]);
    assert.equal(await page.getByRole("heading", { name: "每一次分享，都有回响。" }).count(), 0);
    await noProblems(page);
  });
});

describe("voice preview", () => {
  it("speaks the current page with the speaker voice, shows the timings, and shows a refusal as it came", async () => {
    const page = await openPage(browser.context, server.origin, {
      stored: documentWith(),
      speech: [{ chunks: pcmPieces(0.4), firstDelayMs: 100, providerMs: 42 }, { refuse: "语音任务过多，请稍后再试" }],
    });
    await page.locator(".project-cover").first().click();
    await page.getByRole("button", { name: "试听讲稿" }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByLabel("音色 ID").inputValue(), "alloy");
    await dialog.getByRole("button", { name: "播放试听" }).click();
    await dialog.getByText(/^音频到达 \d+ ms · 服务首包 42 ms · 首次播放 \d+ ms$/).waitFor();
    await dialog.getByRole("button", { name: "播放试听" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__fake.jobs.map((j) => [j.text, j.voice])), [["第二页讲稿", "alloy"]]);
    await dialog.getByRole("button", { name: "播放试听" }).click();
    await dialog.getByRole("alert").filter({ hasText: "语音任务过多，请稍后再试" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "停止试听" }).isDisabled(), true);
    await noProblems(page);
  });
});
