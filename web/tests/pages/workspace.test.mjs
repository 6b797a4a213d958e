import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, openPage, serveDist } from "./harness.mjs";
import { deckBuilder, encryptPdf, makePdf, popplerPixels, softMaskPdf, stream, transferPdf } from "./pdf-fixtures.mjs";

const shots = process.env.ZEMTA_SCREENSHOTS ?? join(tmpdir(), "zemta-screenshots");
const importFailure = "无法读取该 PDF，请检查文件或密码保护";

const deck = makePdf([
  ["Quarterly review of the platform and its many moving parts", "Second line of page one"],
  ["Roadmap"],
  [],
  ["Questions"],
]);

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launch();
  await mkdir(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the first sample project of a fresh (or the given) workspace.
async function openProject(config = {}, options) {
  const page = await openPage(browser.context, server.origin, config, options);
  await page.locator(".project-cover").first().click();
  await page.locator(".workflow").waitFor();
  return page;
}

async function noProblems(page) {
  assert.deepEqual(await page.problems(), []);
  await page.close();
}

const project = async (page) => (await page.stored()).projects.find((p) => p.data.title !== "研发平台 · 新版本发布").data;
const savesSettled = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();
const chooseFile = (page, name, mimeType, buffer) => page.locator('input[type="file"]').setInputFiles({ name, mimeType, buffer });
const canvasSize = (page, selector) =>
  page.locator(selector).evaluate((canvas) => [canvas.width, canvas.height]);

// The readiness strip sits under the toasts at this size; a toast must not swallow the click.
const confirmAll = (page) => page.getByRole("button", { name: /讲稿待确认/ }).evaluate((button) => button.click());

async function importDeck(page, name = "季度复盘.pdf", bytes = deck) {
  await chooseFile(page, name, "application/pdf", bytes);
  await toast(page, "已在本地导入");
}

describe("PDF import", () => {
  it("turns every page into a slide, stores the file and shows the first page", async () => {
    const page = await openProject();
    await importDeck(page);
    await page.getByText("已在本地导入 4 页，尚未生成讲稿").waitFor();
    await page.waitForFunction(() => document.querySelector(".slide-frame canvas")?.width === 1280);
    await savesSettled(page);
    const data = await project(page);
    assert.equal(data.title, "季度复盘");
    assert.equal(data.pdfName, "季度复盘.pdf");
    assert.equal(data.page, 0);
    assert.equal(data.confirmed, false);
    assert.deepEqual(
      data.slides.map((s) => s.title),
      ["Quarterly review of the platform and its many", "Roadmap", "第 3 页", "Questions"],
    );
    assert.equal(data.slides[0].sourceText, "Quarterly review of the platform and its many moving parts Second line of page one");
    assert.equal(data.slides[2].sourceText, "");
    assert.ok(data.slides.every((s) => s.script === "" && !("kind" in s)));
    const [saved] = await page.calls("save_pdf");
    assert.deepEqual(saved.args, { id: data.pdfAssetId, size: deck.length });
    assert.deepEqual(await canvasSize(page, ".slide-frame canvas"), [1280, 720]);
    assert.equal(await page.locator(".thumbnail").count(), 4);
    assert.equal(await page.locator(".readiness").getByText("PDF 已导入").count(), 1);
    assert.equal(await page.locator('input[type="file"]').inputValue(), "");
    await page.screenshot({ path: join(shots, "workspace-imported.png") });
    await noProblems(page);
  });

  it("reads the text of Chinese fonts known only by a predefined CMap into titles and page text", async () => {
    const page = await openProject();
    await importDeck(page, "萧山.pdf", makePdf([["萧山 Beamer 主题", "林莲枝 2018 年 5 月 20 日"], ["谢谢"]], { cjk: true }));
    await savesSettled(page);
    const data = await project(page);
    assert.deepEqual(
      data.slides.map((s) => [s.title === s.sourceText.trim().slice(0, 45), s.sourceText.replace(/\s+/g, "")]),
      [
        [true, "萧山Beamer主题林莲枝2018年5月20日"],
        [true, "谢谢"],
      ],
    );
    await noProblems(page);
  });

  it("draws soft masks, with and without a transfer function, also where the canvas has no filters", async () => {
    for (const canvasFilters of [true, false]) {
      const page = await openProject({}, { canvasFilters });
      assert.equal(await page.evaluate(() => "filter" in document.createElement("canvas").getContext("2d")), canvasFilters);
      await importDeck(page, "masks.pdf", softMaskPdf());
      const halves = async (drawn) => {
        await page.waitForFunction((n) => document.querySelector(".slide-frame canvas")?.dataset.drawn === n, String(drawn));
        return page.locator(".slide-frame canvas").evaluate((canvas) => {
          const context = canvas.getContext("2d");
          const at = (x) => [...context.getImageData(Math.floor(canvas.width * x), canvas.height >> 1, 1, 1).data.slice(0, 3)];
          return [at(0.25), at(0.75)];
        });
      };
      const red = [255, 0, 0];
      const white = [255, 255, 255];
      assert.deepEqual(await halves(0), [red, white], `filters: ${canvasFilters}`);
      await page.getByRole("button", { name: "下一页" }).click();
      assert.deepEqual(await halves(1), [white, red], `filters: ${canvasFilters}`);
      await noProblems(page);
    }
  });

  it("maps fills, strokes, text, patterns and shadings through a transfer function and weighs a mask by its own opacity, as poppler does", async () => {
    const bytes = transferPdf();
    const columns = [0.1, 0.3, 0.48, 0.7, 0.8625, 0.95];
    const near = (got, want) => got.every((pixel, i) => pixel.every((v, c) => Math.abs(v - want[i][c]) <= 6));
    for (const canvasFilters of [true, false]) {
      const page = await openProject({}, { canvasFilters });
      await importDeck(page, "transfer.pdf", bytes);
      // pdf.js's own luminosity filter, where the canvas has filters, takes no account of the
      // mask's opacity either; the second page holds only for the pixel filters.
      for (const [drawn, points] of canvasFilters ? [[0, columns]] : [[0, columns], [1, [0.5]]]) {
        if (drawn > 0) await page.getByRole("button", { name: "下一页" }).click();
        await page.waitForFunction((n) => document.querySelector(".slide-frame canvas")?.dataset.drawn === n, String(drawn));
        const got = await page.locator(".slide-frame canvas").evaluate((canvas, xs) => {
          const context = canvas.getContext("2d");
          return xs.map((x) => [...context.getImageData(Math.floor(canvas.width * x), canvas.height >> 1, 1, 1).data.slice(0, 3)]);
        }, points);
        const want = popplerPixels(bytes, drawn + 1, 1280, points);
        assert.ok(near(got, want), `filters: ${canvasFilters}, page ${drawn + 1}: ${JSON.stringify(got)} where poppler has ${JSON.stringify(want)}`);
      }
      await noProblems(page);
    }
  });

  it("accepts an upper-case .PDF without a media type and titles text-less pages by number", async () => {
    const page = await openProject();
    await chooseFile(page, "BLANK.PDF", "", makePdf([[], [], []]));
    await toast(page, "已在本地导入 3 页");
    await savesSettled(page);
    const data = await project(page);
    assert.equal(data.title, "BLANK");
    assert.deepEqual(data.slides, [1, 2, 3].map((n) => ({ title: `第 ${n} 页`, script: "", sourceText: "" })));
    await noProblems(page);
  });

  it("refuses what it cannot read and leaves the working copy as it was", async () => {
    const page = await openProject();
    await savesSettled(page);
    const before = await project(page);
    const cases = [
      ["slides.txt", "text/plain", Buffer.from("not a deck"), "请选择 PDF 文件"],
      ["locked.pdf", "application/pdf", encryptPdf(deck), importFailure],
      ["broken.pdf", "application/pdf", Buffer.from("%PDF-1.7\nnothing here"), importFailure],
    ];
    for (const [name, type, bytes, notice] of cases) {
      await chooseFile(page, name, type, bytes);
      await toast(page, notice);
      // Emptied whatever the outcome, so that the same file can be chosen again.
      assert.equal(await page.locator('input[type="file"]').inputValue(), "", name);
      await page.locator("[data-sonner-toast]").first().waitFor({ state: "detached", timeout: 8000 }).catch(() => {});
      await page.getByRole("button", { name: "导入 PDF" }).waitFor();
    }
    // Nothing the import could not read went to the store.
    assert.deepEqual(await page.calls("save_pdf"), []);
    // The store refusing the file fails the import the same way.
    await page.evaluate(() => {
      window.__fake.answers.save_pdf = () => {
        throw "PDF 文件不能超过 100 MB";
      };
    });
    await chooseFile(page, "ok.pdf", "application/pdf", deck);
    await toast(page, importFailure);
    await savesSettled(page);
    assert.deepEqual(await project(page), { ...before, confirmed: before.confirmed ?? false });
    assert.equal(await page.locator(".slide-frame .sample-slide").count(), 1);
    assert.deepEqual(await page.calls("load_pdf"), []);
    await noProblems(page);
  });
});

describe("pages, scripts and confirmation", () => {
  it("turns pages with the buttons and thumbnails, pushing the slide to the audience window", async () => {
    const page = await openProject();
    await importDeck(page);
    await page.waitForFunction(() => document.querySelector(".slide-frame canvas")?.width === 1280);
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByText("02 / 04").waitFor();
    await page.getByRole("button", { name: "第 4 页：Questions" }).click();
    await page.getByText("04 / 04").waitFor();
    assert.equal(await page.getByRole("button", { name: "下一页" }).isDisabled(), true);
    // After the preview is drawn the push repeats, so the last payload follows the page.
    await page.waitForFunction(() => window.__fake.presentation?.page === 3);
    const payload = await page.evaluate(() => window.__fake.presentation);
    const data = await project(page);
    assert.deepEqual(payload, { title: "季度复盘", slide: data.slides[3], page: 3, pdfAssetId: data.pdfAssetId });
    assert.equal(data.page, 3);

    const saves = (await page.calls("save_workspace")).length;
    const pushes = (await page.calls("update_presentation")).length;
    await page.getByRole("button", { name: "第 4 页：Questions" }).click();
    await savesSettled(page);
    assert.equal((await page.calls("save_workspace")).length, saves);
    assert.equal((await page.calls("update_presentation")).length, pushes);

    await page.getByRole("button", { name: "上一页" }).click();
    await page.getByText("03 / 04").waitFor();
    await noProblems(page);
  });

  it("saves every edit, counts UTF-16 units, and confirms only complete scripts", async () => {
    const page = await openProject();
    await importDeck(page, "two.pdf", makePdf([["One"], ["Two"]]));
    const editor = page.getByRole("textbox", { name: "当前页讲稿" });
    await editor.fill("第一页的讲稿 😀");
    await page.getByText("9 字").waitFor();
    await confirmAll(page);
    await toast(page, "请先补齐所有页面的讲稿");
    await page.getByRole("button", { name: "下一页" }).click();
    await editor.fill("  \u3000 ");
    await confirmAll(page);
    await savesSettled(page);
    assert.equal((await project(page)).confirmed, false);

    await editor.fill("第二页");
    await confirmAll(page);
    await toast(page, "已确认所有逐页讲稿");
    await page.getByText("讲稿已确认").first().waitFor();
    await savesSettled(page);
    let data = await project(page);
    assert.equal(data.confirmed, true);
    assert.deepEqual(data.slides.map((s) => s.script), ["第一页的讲稿 😀", "第二页"]);

    // A push carries the edit only with the next page turn.
    const pushes = (await page.calls("update_presentation")).length;
    await editor.fill("第二页改");
    await savesSettled(page);
    assert.equal((await page.calls("update_presentation")).length, pushes);
    data = await project(page);
    assert.equal(data.confirmed, false);
    await noProblems(page);
  });

  it("reopens a project with its stored PDF, opened once, and its scripts and page", async () => {
    const first = await openProject();
    await importDeck(first);
    await first.getByRole("button", { name: "下一页" }).click();
    await first.getByRole("textbox", { name: "当前页讲稿" }).fill("路线图讲稿");
    await savesSettled(first);
    const stored = await first.stored();
    const pdfs = await first.evaluate(() =>
      Object.fromEntries(Object.entries(window.__fake.pdfs).map(([id, bytes]) => [id, btoa(String.fromCharCode(...bytes))])),
    );
    await first.close();

    const page = await openProject({ stored, pdfs });
    await page.getByText("02 / 04").waitFor();
    await page.waitForFunction(() => document.querySelector(".slide-frame canvas")?.width === 1280);
    assert.equal(await page.getByRole("textbox", { name: "当前页讲稿" }).inputValue(), "路线图讲稿");
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByText("04 / 04").waitFor();
    assert.equal((await page.calls("load_pdf")).length, 1);

    // The stored file gone: the sample slide stands in.
    const missing = await openProject({ stored });
    await toast(missing, "本地 PDF 读取失败，请重新导入");
    assert.equal(await missing.locator(".slide-frame .sample-slide").count(), 1);
    await noProblems(page);
    await missing.close();
  });

  it("brings the counter, thumbnail and script to a new page soon after a turn when the preview's draw is held back", async () => {
    const page = await openProject();
    // The pdf.js worker's answers wait in `__held` while it is a list, which stalls every draw.
    await page.evaluate(() => {
      window.Worker = class extends window.Worker {
        addEventListener(type, listener, options) {
          const held = (event) => (window.__held ? window.__held.push(() => listener.call(this, event)) : listener.call(this, event));
          super.addEventListener(type, type === "message" ? held : listener, options);
        }
      };
    });
    await importDeck(page, "two.pdf", makePdf([["One"], ["Two"]]));
    const editor = page.getByRole("textbox", { name: "当前页讲稿" });
    const canvas = page.locator(".slide-frame canvas");
    await page.waitForFunction(() => document.querySelector(".slide-frame canvas")?.dataset.drawn === "0");
    await editor.fill("第一页");
    await page.evaluate(() => (window.__held = []));
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByText("02 / 02").waitFor();
    await page.locator(".script-card").getByText("第 2 页").waitFor();
    assert.equal(await page.locator(".thumbnail.current").getAttribute("aria-label"), "第 2 页：Two");
    assert.equal(await editor.inputValue(), "");
    assert.equal(await canvas.getAttribute("data-drawn"), "0");
    // An edit made meanwhile belongs to the page the cards show.
    await editor.fill("第二页");
    await page.evaluate(() => {
      const held = window.__held;
      window.__held = null;
      for (const answer of held) answer();
    });
    await page.waitForFunction(() => document.querySelector(".slide-frame canvas")?.dataset.drawn === "1");
    await savesSettled(page);
    assert.deepEqual((await project(page)).slides.map((s) => s.script), ["第一页", "第二页"]);
    await noProblems(page);
  });
});

describe("frame, settings and steps", () => {
  it("fits 1440 × 940 without scrolling and opens the audience window with the current slide", async () => {
    const page = await openProject();
    const scroll = await page.locator("main.main").evaluate((main) => [main.scrollHeight, main.clientHeight]);
    assert.ok(scroll[0] <= scroll[1], `main scrolls: ${scroll}`);
    assert.match(await page.locator("main.main").getAttribute("class"), /\bworkspace-main\b/);
    await page.getByRole("button", { name: "打开观众演示窗口" }).click();
    await page.waitForFunction(() => window.__fake.opened === 1);
    const calls = (await page.calls()).map((c) => c.command).filter((c) => c.includes("presentation"));
    assert.deepEqual(calls.slice(-2), ["update_presentation", "open_presentation"]);
    await page.evaluate(() => {
      window.__fake.answers.open_presentation = () => {
        throw "window refused";
      };
    });
    await page.getByRole("button", { name: "打开观众演示窗口" }).click();
    await toast(page, "无法打开演示窗口，请重试");
    await page.screenshot({ path: join(shots, "workspace-prepare.png") });
    await noProblems(page);
  });

  it("keeps the live step behind the rehearsal and stores the settings as typed", async () => {
    const page = await openProject();
    await page.getByRole("button", { name: /现场主讲/ }).click();
    await toast(page, "请先通过彩排检查");
    assert.match(await page.locator(".step.selected").textContent(), /彩排检查/);
    assert.doesNotMatch(await page.locator("main.main").getAttribute("class"), /workspace-main/);
    await page.getByRole("button", { name: /准备内容/ }).click();

    await page.getByRole("button", { name: "演讲设置" }).click();
    const minutes = page.getByLabel("预计时长（分钟）");
    await minutes.fill("");
    await savesSettled(page);
    assert.equal((await project(page)).minutes, 1);
    await minutes.fill("500");
    await page.getByLabel("表达风格").selectOption("轻松、易懂");
    await page.getByLabel("演讲名称").fill("新的名字");
    await page.getByRole("button", { name: "完成设置" }).click();
    await toast(page, "演讲设置已保存");
    await savesSettled(page);
    const data = await project(page);
    assert.equal(data.minutes, 500);
    assert.equal(data.tone, "轻松、易懂");
    assert.equal(data.title, "新的名字");
    await page.getByText("预计 500 分钟").waitFor();
    await noProblems(page);
  });

  it("shows the rehearsal from the materials view with the header's 进入彩排, as from the workbench", async () => {
    for (const from of ["准备工作台", "演讲资料"]) {
      const page = await openProject();
      await page.getByRole("button", { name: from, exact: true }).click();
      await page.getByRole("button", { name: "进入彩排" }).click();
      await page.getByRole("heading", { name: "让每一次开场，都从容有序。" }).waitFor();
      assert.match(await page.locator(".step.selected").textContent(), /彩排检查/, from);
      assert.equal(await page.locator(".nav.active .nav-label").textContent(), "准备工作台", from);
      assert.equal(await page.locator(".project-materials").count(), 0, from);
      await noProblems(page);
    }
  });

  it("cannot save a blank title, as the library's name dialog cannot", async () => {
    const page = await openProject();
    await page.getByRole("button", { name: "演讲设置" }).click();
    const title = page.getByLabel("演讲名称");
    const done = page.getByRole("button", { name: "完成设置" });
    await savesSettled(page);
    const named = (await page.stored()).projects[0].data.title;
    for (const blank of ["", "   ", "\u3000\t"]) {
      await title.fill(blank);
      assert.equal(await done.isDisabled(), true, JSON.stringify(blank));
      await savesSettled(page);
      assert.equal((await page.stored()).projects[0].data.title, named, JSON.stringify(blank));
      assert.equal(await page.locator("main h1").textContent(), named);
    }
    // Closed while blank: the project keeps its name, and the field shows it again.
    await page.getByRole("button", { name: "关闭" }).click();
    await page.getByRole("button", { name: "演讲设置" }).click();
    assert.equal(await title.inputValue(), named);
    await title.fill(" 新的名字 ");
    await done.click();
    await toast(page, "演讲设置已保存");
    await savesSettled(page);
    assert.equal((await page.stored()).projects[0].data.title, " 新的名字 ");
    await noProblems(page);
  });
});

describe("materials", () => {
  it("references global materials in order, keeps project materials and notes, copies to the library", async () => {
    const page = await openProject();
    await page.getByRole("button", { name: "演讲资料" }).click();
    await page.getByRole("heading", { name: "这次演讲的知识依据" }).waitFor();
    const library = (await page.stored()).materials;
    await page.getByRole("button", { name: "添加资料" }).click();
    const picks = page.locator(".library-pick");
    // Referenced in the reverse of the library's order.
    await picks.nth(1).getByRole("button", { name: "引用" }).click();
    await picks.nth(0).getByRole("button", { name: "引用" }).click();
    assert.equal(await picks.nth(0).getByRole("button", { name: "已引用" }).isDisabled(), true);
    await page.getByRole("button", { name: "新建项目专属资料" }).click();
    const save = page.getByRole("button", { name: "保存项目资料" });
    await page.getByLabel("资料内容").fill("只有正文");
    assert.equal(await save.isDisabled(), true);
    await page.getByLabel("标题").fill("项目甲");
    await save.click();
    await page.getByRole("button", { name: "添加资料" }).click();
    await page.getByRole("button", { name: "新建项目专属资料" }).click();
    await page.getByLabel("标题").fill("项目乙");
    await save.click();

    const titles = () => page.locator(".material-card h3").allTextContents();
    assert.deepEqual(await titles(), [library[1].title, library[0].title, "项目甲", "项目乙"]);
    assert.equal(await page.locator(".material-card").nth(3).locator("p").textContent(), "暂无正文");

    // Editing moves the material to the end; closing a dialog discards.
    await page.locator(".material-card").nth(2).getByRole("button", { name: "编辑资料" }).click();
    await page.getByLabel("资料内容").fill("改过的正文");
    await save.click();
    await page.locator(".material-card").nth(0).getByRole("button", { name: "查看资料" }).click();
    assert.equal(await page.getByLabel("标题").getAttribute("readonly"), "");
    await page.getByRole("button", { name: "关闭资料编辑" }).click();
    assert.deepEqual(await titles(), [library[1].title, library[0].title, "项目乙", "项目甲"]);

    await page.locator(".material-card").nth(3).getByRole("button", { name: "保存到全局" }).click();
    await toast(page, "已复制到全局资料库");
    await page.locator(".material-card").nth(3).getByRole("button", { name: "保存到全局" }).click();
    await page.getByRole("textbox", { name: "参考资料" }).fill("不回答未公开的路线图");
    await page.locator(".material-card").nth(0).getByRole("button", { name: "移除引用" }).click();
    await savesSettled(page);

    const stored = await page.stored();
    const data = stored.projects[0].data;
    assert.deepEqual(data.materialIds, [library[0].id]);
    assert.deepEqual(data.projectMaterials.map((m) => [m.title, m.content]), [["项目乙", ""], ["项目甲", "改过的正文"]]);
    assert.equal(data.notes, "不回答未公开的路线图");
    const copies = stored.materials.filter((m) => m.title === "项目甲");
    assert.equal(copies.length, 2);
    assert.notEqual(copies[0].id, copies[1].id);
    assert.equal(stored.materials.length, library.length + 2);
    await noProblems(page);
  });
});

describe("script generation", () => {
  it("writes every page through the bound model, in order, and reports the talk's length", async () => {
    const page = await openProject();
    await importDeck(page, "gen.pdf", makePdf([["Alpha"], ["Beta"], ["Gamma"]]));
    await page.getByRole("button", { name: "生成全部" }).click();
    await page.getByRole("button", { name: "生成全部讲稿" }).click();
    await toast(page, "讲稿已生成，整场预计");
    await savesSettled(page);
    const data = await project(page);
    const total = data.slides.reduce((sum, s) => sum + s.script.length, 0);
    assert.ok(data.slides.every((s) => /^讲+$/.test(s.script)));
    await page.getByText(`讲稿已生成，整场预计 ${(total / 220).toFixed(1)} 分钟，请审阅确认`).waitFor();
    const requests = await page.calls("complete_text");
    assert.deepEqual(requests.map((r) => r.args.connectionId), ["llm", "llm", "llm"]);
    assert.match(requests[1].args.messages[1].content, /当前第 2\/3 页/);
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await noProblems(page);
  });

  it("shows failures in the panel and applies nothing once the dialog closed", async () => {
    const page = await openProject();
    await savesSettled(page);
    await page.locator(".thumbnail").first().click();
    await savesSettled(page);
    const before = (await project(page)).slides;
    await page.evaluate(() => {
      window.__fake.answers.complete_text = () => {
        throw "模型服务返回错误（HTTP 401）";
      };
    });
    await page.getByRole("button", { name: "生成本页" }).click();
    await page.getByRole("button", { name: "生成当前页讲稿" }).click();
    assert.equal(await page.getByRole("alert").textContent(), "模型服务返回错误（HTTP 401）");
    await page.evaluate(() => {
      window.__fake.answers.complete_text = () => "  ";
    });
    await page.getByRole("button", { name: "生成当前页讲稿" }).click();
    await page.getByRole("alert").filter({ hasText: "Error: 第 1 页没有生成讲稿" }).waitFor();

    // A slow model: the dialog closes mid-run, and the late answer changes nothing.
    await page.evaluate(() => {
      window.__fake.answers.complete_text = () => new Promise((resolve) => (window.__release = () => resolve("迟到的讲稿")));
    });
    await page.getByRole("button", { name: "关闭" }).click();
    await page.getByRole("button", { name: "生成全部" }).click();
    await page.getByRole("button", { name: "生成全部讲稿" }).click();
    await page.getByRole("button", { name: /生成中… 0 \/ 9/ }).waitFor();
    await page.getByRole("button", { name: "关闭" }).click();
    await page.evaluate(() => window.__release());
    await savesSettled(page);
    assert.deepEqual((await project(page)).slides, before);
    assert.equal((await page.calls("complete_text")).length, 3);

    // Without a bound model nothing is sent.
    const stored = await page.stored();
    await page.close();
    const unbound = await openProject({ stored: { ...stored, bindings: { ...stored.bindings, script: "" } } });
    await unbound.getByRole("button", { name: "生成本页" }).click();
    await unbound.getByRole("button", { name: "生成当前页讲稿" }).click();
    await unbound.getByRole("alert").filter({ hasText: "请先在全局模型服务中选择讲稿模型" }).waitFor();
    assert.deepEqual(await unbound.calls("complete_text"), []);
    await noProblems(unbound);
  });
});

describe("script generation across an import", () => {
  // An import held at the store while a run on the old deck waits for the model; the import lands
  // first, then the model answers every request at once.
  for (const [opener, start] of [
    ["生成全部", "生成全部讲稿"],
    ["生成本页", "生成当前页讲稿"],
  ]) {
    it(`"${start}" begun on the old deck hands nothing back once a new deck has landed`, async () => {
      const page = await openProject();
      await page.evaluate(() => {
        const fake = window.__fake;
        const store = fake.answers.save_pdf;
        const model = fake.answers.complete_text;
        const answered = new Promise((resolve) => (window.__answer = resolve));
        fake.answers.save_pdf = (args) => new Promise((resolve) => (window.__land = () => resolve(store(args))));
        fake.answers.complete_text = async (args) => (await answered, model(args));
      });
      await chooseFile(page, "新.pdf", "application/pdf", makePdf([["Alpha"], ["Beta"], ["Gamma"]]));
      await page.waitForFunction(() => window.__land);
      await page.getByRole("button", { name: opener }).click();
      await page.getByRole("button", { name: start }).click();
      await page.getByRole("button", { name: /生成中…/ }).waitFor();
      await page.evaluate(() => window.__land());
      await toast(page, "已在本地导入 3 页，尚未生成讲稿");
      await page.evaluate(() => window.__answer());
      await page.waitForFunction(() => !document.body.textContent.includes("生成中…"));
      await savesSettled(page);

      const data = await project(page);
      assert.deepEqual(data.slides.map((s) => [s.title, s.script]), [["Alpha", ""], ["Beta", ""], ["Gamma", ""]]);
      assert.equal(data.pdfName, "新.pdf");
      assert.equal((await page.calls("complete_text")).length, 1);
      assert.equal(await page.getByText("讲稿已生成").count(), 0);
      // The dialog now offers a run on the new deck, and that run goes through.
      assert.equal(await page.getByRole("alert").count(), 0);
      if (opener === "生成全部") await page.getByText("共 3 页").waitFor();
      await page.getByRole("button", { name: start }).click();
      await toast(page, "讲稿已生成");
      await savesSettled(page);
      const after = await project(page);
      assert.deepEqual(after.slides.map((s) => s.title), ["Alpha", "Beta", "Gamma"]);
      assert.equal(after.slides.filter((s) => /^讲+$/.test(s.script)).length, opener === "生成全部" ? 3 : 1);
      await noProblems(page);
    });
  }
});

describe("audience view", () => {
  const audience = (config) => openPage(browser.context, server.origin, config, { path: "/index.html?view=presentation" });
  const sample = (page, title = "从零理解 AI Agent 架构") => ({
    title: "演示",
    slide: { title, script: "讲稿不应出现" },
    page,
    pdfAssetId: "",
  });

  it("keeps an event that arrives before the stored payload, and draws sample slides", async () => {
    const raced = await audience({ presentation: sample(0, "旧的一页"), holdPresentation: true });
    await raced.waitForFunction(() => window.__fake.releasePresentation);
    await raced.getByText("等待演讲开始…").waitFor();
    await raced.evaluate((p) => window.__fake.emit("presentation:update", p), sample(1, "新的一页"));
    await raced.evaluate(() => window.__fake.releasePresentation());
    await raced.getByRole("heading", { name: "新的一页" }).waitFor();
    await savesSettled(raced);
    assert.equal(await raced.getByText("旧的一页").count(), 0);
    await noProblems(raced);

    const stored = await audience({ presentation: sample(3, "流程") });
    await stored.locator(".audience-window .flow-diagram").waitFor();
    assert.equal(await stored.getByText("讲稿不应出现").count(), 0);
    await noProblems(stored);
  });

  it("follows the stored payload and page events with the PDF page at scale 2", async () => {
    const bytes = makePdf([["One"], ["Two"], ["Three"]]);
    const pdfs = { deck: bytes.toString("base64") };
    const page = await audience({ pdfs });
    await page.evaluate(() => window.__fake.emit("presentation:update", { title: "t", slide: { title: "One", script: "" }, page: 0, pdfAssetId: "deck" }));
    await page.waitForFunction(() => document.querySelector(".audience-window canvas:not([hidden])")?.width === 1600);
    assert.deepEqual(await canvasSize(page, ".audience-window canvas"), [1600, 900]);
    await page.evaluate(() => window.__fake.emit("presentation:update", { title: "t", slide: { title: "Three", script: "" }, page: 2, pdfAssetId: "deck" }));
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "load_pdf").length === 2);
    await page.evaluate(() => window.__fake.emit("presentation:update", { title: "t", slide: { title: "x", script: "" }, page: 0, pdfAssetId: "gone" }));
    await page.getByRole("alert").filter({ hasText: "页面加载失败，请检查本地 PDF 文件" }).waitFor();
    await page.evaluate(() => window.__fake.emit("presentation:update", { title: "t", slide: { title: "One", script: "" }, page: 1, pdfAssetId: "deck" }));
    await page.waitForFunction(() => !document.querySelector('[role="alert"]'));
    await page.screenshot({ path: join(shots, "audience-pdf.png") });
    await noProblems(page);
  });

  it("fetches the file at every turn: a file changed under its id is drawn anew, a file gone is reported", async () => {
    const square = deckBuilder([300, 300]);
    for (let i = 0; i < 3; i++) square.page("<< >>", square.add(stream("", "0 0 1 rg 0 0 300 300 re f\n")));
    const page = await audience({ pdfs: { deck: makePdf([["One"], ["Two"], ["Three"]]).toString("base64") } });
    const show = (n) => page.evaluate((n) => window.__fake.emit("presentation:update", { title: "t", slide: { title: "x", script: "" }, page: n, pdfAssetId: "deck" }), n);
    await show(0);
    await page.waitForFunction(() => document.querySelector(".audience-window")?.dataset.drawn === "deck:0");
    assert.deepEqual(await canvasSize(page, ".audience-window canvas"), [1600, 900]);
    await page.evaluate((base64) => (window.__fake.pdfs.deck = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))), square.finish().toString("base64"));
    await show(1);
    await page.waitForFunction(() => document.querySelector(".audience-window")?.dataset.drawn === "deck:1");
    assert.deepEqual(await canvasSize(page, ".audience-window canvas"), [600, 600]);
    await page.evaluate(() => delete window.__fake.pdfs.deck);
    await show(2);
    await page.getByRole("alert").filter({ hasText: "页面加载失败，请检查本地 PDF 文件" }).waitFor();
    assert.equal((await page.calls("load_pdf")).length, 3);
    await noProblems(page);
  });

  it("says when it cannot subscribe and asks for nothing more", async () => {
    const page = await audience({ failListen: true });
    await page.getByRole("alert").filter({ hasText: "暂时无法读取演示内容，请在控制台重新打开窗口" }).waitFor();
    assert.deepEqual(await page.calls("get_presentation"), []);
    await noProblems(page);
  });
});
