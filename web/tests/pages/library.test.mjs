import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, openPage, serveDist } from "./harness.mjs";

const saveFailure = "保存失败：请检查磁盘空间或目录权限，当前修改仍保留在窗口中";
const shots = process.env.ZEMTA_SCREENSHOTS ?? join(tmpdir(), "zemta-screenshots");

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launch();
  await mkdir(shots, { recursive: true });
  console.log(`screenshots: ${shots}`);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function firstStart(config = {}, options) {
  const page = await openPage(browser.context, server.origin, config, options);
  await page.locator(".project-card").first().waitFor();
  return page;
}

async function noProblems(page) {
  assert.deepEqual(await page.problems(), []);
  await page.close();
}

const cardTitles = (page) => page.locator(".project-card .project-cover strong").allTextContents();

async function projectMenu(page, title, item) {
  await page.getByRole("button", { name: `项目操作：${title}`, exact: true }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

describe("page shell", () => {
  it("preloads the five chunks in order: UI library, validation, primitives, static markup, PDF", async () => {
    const html = await (await fetch(`${server.origin}/index.html`)).text();
    const preloads = [...html.matchAll(/<link rel="modulepreload" crossorigin href="\/assets\/([a-z-]+)-[^"]+\.js">/g)];
    assert.deepEqual(
      preloads.map((match) => match[1]),
      ["vendor", "validation", "primitives", "slide-html", "pdf"],
    );
  });
});

describe("first start", () => {
  it("seeds the sample workspace and saves it at once", async () => {
    const page = await firstStart();
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构", "研发平台 · 新版本发布"]);
    assert.equal(await page.locator(".nav-count").textContent(), "2");
    assert.equal(await page.locator(".status-chip.mint").count(), 2);
    assert.equal(await page.locator("html").getAttribute("data-runtime"), "desktop");
    assert.equal(await page.locator(".desktop-dragbar[data-shell-drag-region]").count(), 1);
    await page.waitForFunction(() => window.__fake.calls.some((call) => call.command === "save_workspace"));
    const stored = await page.stored();
    assert.deepEqual(
      stored.connections.map((c) => c.protocol),
      ["chat-completions", "audio-transcriptions", "audio-speech"],
    );
    assert.deepEqual(stored.bindings, { script: "llm", qa: "llm", asr: "asr", tts: "tts" });
    assert.equal(stored.sessions.length, 1);
    assert.equal(stored.materials.length, 2);
    assert.equal("connections" in stored.projects[0].data, false);
    assert.equal((await page.calls("load_workspace")).length, 1);
    await noProblems(page);
  });

  it("rewrites a stored document without its unknown keys", async () => {
    const seeded = await firstStart();
    await seeded.waitForFunction(() => window.__fake.stored);
    const stored = { ...(await seeded.stored()), legacyKey: 1 };
    await seeded.close();
    const page = await firstStart({ stored });
    await page.waitForFunction(() => window.__fake.calls.some((call) => call.command === "save_workspace"));
    assert.equal("legacyKey" in (await page.stored()), false);
    await noProblems(page);
  });

  it("shows the fallback page for an invalid stored document and never overwrites it", async () => {
    const stored = { projects: [], sessions: [], materials: [], connections: [] };
    const page = await openPage(browser.context, server.origin, { stored });
    await page.getByRole("heading", { name: "无法打开本地工作空间" }).waitFor();
    assert.equal(await page.locator(".startup-error button").textContent(), "重新加载");
    await page.waitForTimeout(300);
    assert.equal((await page.calls("save_workspace")).length, 0);
    assert.deepEqual(await page.stored(), stored);
    await noProblems(page);
  });

  it("opens the audience view without loading the workspace", async () => {
    const page = await openPage(browser.context, server.origin, {}, { path: "/index.html?view=presentation" });
    await page.getByText("等待演讲开始…").waitFor();
    await page.waitForFunction(() => window.__fake.calls.length > 0);
    assert.deepEqual((await page.calls()).map((call) => call.command), ["get_presentation"]);
    assert.equal(await page.locator(".desktop-dragbar").count(), 0);
    await noProblems(page);
  });
});

// The window's own title bar is drawn by the system everywhere but on macOS, where the page
// lies under it and brings its own drag strip and the room for the window's buttons.
describe("title bar room", () => {
  const frame = (page) =>
    page.evaluate(() => {
      const shell = document.querySelector(".app-shell, .replay-shell");
      const drag = document.querySelector(".desktop-dragbar");
      const box = drag.getBoundingClientRect();
      return {
        shellTop: getComputedStyle(shell).paddingTop,
        sidebarTop: document.querySelector(".sidebar") && getComputedStyle(document.querySelector(".sidebar")).paddingTop,
        strip: getComputedStyle(drag).display === "none" ? null : [box.left, box.top, box.width, box.height],
      };
    });
  const cases = [
    { platform: "Linux x86_64", library: { shellTop: "0px", sidebarTop: "30px", strip: null }, replayTop: "30px" },
    { platform: "MacIntel", library: { shellTop: "0px", sidebarTop: "52px", strip: [0, 8, 180, 40] }, replayTop: "55px" },
  ];
  for (const { platform, library, replayTop } of cases) {
    it(`keeps the room and the strip that ${platform} needs`, async () => {
      const page = await firstStart({}, { platform });
      assert.deepEqual(await frame(page), library);
      await page.getByRole("button", { name: /场演讲记录/ }).first().click();
      await page.getByRole("button", { name: "查看回放" }).first().click();
      await page.locator(".replay-shell").waitFor();
      assert.deepEqual(await frame(page), { shellTop: replayTop, sidebarTop: null, strip: library.strip });
      await noProblems(page);
    });
  }
});

describe("plain browser preview", () => {
  it("keeps the document in local storage", async () => {
    const page = await openPage(browser.context, server.origin, {}, { shell: false });
    await page.locator(".project-card").first().waitFor();
    assert.equal(await page.locator("html").getAttribute("data-runtime"), null);
    assert.equal(await page.locator(".desktop-dragbar").count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(242, 240, 250)");
    await page.waitForFunction(() => localStorage.getItem("zemta-library-v2") !== null);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("zemta-library-v2")));
    assert.equal(stored.projects.length, 2);
    assert.equal(stored.connections[2].protocol, "audio-speech");
    await page.evaluate(() => localStorage.clear());
    await noProblems(page);
  });
});

describe("library", () => {
  it("searches without regard to case and filters archived projects", async () => {
    const page = await firstStart();
    const search = page.getByRole("textbox", { name: "搜索项目" });
    await search.fill("agent");
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构"]);
    assert.equal(await page.locator(".new-project-card").count(), 0);
    await search.fill("不存在");
    await page.getByText("没有找到相关项目").waitFor();
    assert.equal(await page.locator(".new-project-card").count(), 0);
    await search.fill("");
    await page.getByRole("button", { name: "已归档" }).click();
    await page.getByText("这里还没有项目").waitFor();
    assert.equal(await page.locator(".new-project-card").count(), 0);
    await noProblems(page);
  });

  it("shows the empty state after the new-project card when every project is archived", async () => {
    const seeded = await firstStart();
    await seeded.waitForFunction(() => window.__fake.stored);
    const stored = await seeded.stored();
    await seeded.close();
    for (const project of stored.projects) project.archived = true;
    const page = await openPage(browser.context, server.origin, { stored });
    await page.getByText("这里还没有项目").waitFor();
    const parts = ["project-toolbar", "projects-grid", "empty-state", "library-callout"];
    const order = await page.evaluate(
      (names) => [...document.querySelector(".view-content").children].map((e) => names.find((n) => e.classList.contains(n))),
      parts,
    );
    assert.deepEqual(order, parts);
    await noProblems(page);
  });

  it("creates a project, opens it, and shows it first after going back", async () => {
    const page = await firstStart();
    await page.getByRole("button", { name: "新建演讲" }).click();
    const dialog = page.getByRole("dialog");
    const create = dialog.getByRole("button", { name: "创建演讲项目" });
    const name = dialog.getByRole("textbox", { name: "演讲名称" });
    assert.equal(await name.evaluate((el) => el === document.activeElement), true);
    await name.fill("   ");
    assert.equal(await create.isDisabled(), true);
    await name.fill("  季度复盘 ");
    await create.click();
    await page.getByRole("button", { name: "返回项目" }).click();
    assert.deepEqual((await cardTitles(page))[0], "季度复盘");
    assert.equal(await page.locator(".nav-count").textContent(), "3");
    await page.waitForFunction(() => window.__fake.stored?.projects.length === 3);
    const [created] = (await page.stored()).projects;
    assert.equal(created.data.title, "季度复盘");
    assert.equal(created.data.slides[0].title, "导入你的第一份 PDF");
    await noProblems(page);
  });

  it("gives the name field the focus as the dialog opens and keeps it there while typing", async () => {
    const title = "研发平台 · 新版本发布";
    const openers = [
      { name: "rename from the menu", open: (page) => projectMenu(page, title, "重命名"), before: title },
      { name: "new from the header", open: (page) => page.getByRole("button", { name: "新建演讲" }).click(), before: "" },
    ];
    for (const opener of openers) {
      for (let attempt = 0; attempt < 3; attempt++) {
        const page = await firstStart();
        // Where the focus goes from the dialog's first focus on (the menu's own items aside).
        await page.evaluate(() => {
          window.__focusTrail = [];
          document.addEventListener(
            "focusin",
            (event) => {
              const target = event.target;
              if (target.closest('[role="menuitem"], [role="menu"]')) return;
              if (target.closest('[role="dialog"]')) window.__focusTrail.push(target.getAttribute("aria-label") ?? target.tagName);
              else window.__focusTrail.push(`outside: ${target.getAttribute("aria-label") ?? target.tagName}`);
            },
            true,
          );
        });
        await opener.open(page);
        await page.keyboard.type("改名1");
        await page.waitForTimeout(400);
        const field = page.getByRole("dialog").getByRole("textbox", { name: "演讲名称" });
        assert.equal(await field.inputValue(), `${opener.before}改名1`, opener.name);
        const trail = await page.evaluate(() => window.__focusTrail);
        assert.deepEqual(trail.slice(trail.findIndex((at) => !at.startsWith("outside: "))), ["INPUT"], opener.name);
        await noProblems(page);
      }
    }
  });

  it("submits the name with Enter, but not while it is blank or an input method is composing", async () => {
    const title = "研发平台 · 新版本发布";
    const cases = [
      { name: "new", open: (page) => page.getByRole("button", { name: "新建演讲" }).click(), button: "创建演讲项目" },
      { name: "rename", open: (page) => projectMenu(page, title, "重命名"), button: "保存名称" },
    ];
    for (const { name, open, button } of cases) {
      const page = await firstStart();
      await page.waitForFunction(() => window.__fake.stored);
      await open(page);
      const dialog = page.getByRole("dialog");
      const field = dialog.getByRole("textbox", { name: "演讲名称" });
      await field.fill("   ");
      assert.equal(await dialog.getByRole("button", { name: button }).isDisabled(), true, name);
      await field.press("Enter");
      // The Enter that ends a composition commits the composed text, not the name.
      await field.fill(" 季度复盘 ");
      await field.evaluate((input) =>
        input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 229, isComposing: true, bubbles: true })),
      );
      await page.waitForTimeout(100);
      assert.equal(await page.getByRole("dialog").count(), 1, name);
      assert.equal((await page.stored()).projects.length, 2, name);

      await field.press("Enter");
      await dialog.waitFor({ state: "detached" });
      if (name === "new") {
        await page.getByRole("heading", { name: "季度复盘", exact: true }).waitFor();
        await page.waitForFunction(() => window.__fake.stored.projects.length === 3);
        assert.equal((await page.stored()).projects[0].data.title, "季度复盘");
      } else {
        assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构", "季度复盘"]);
        await page.waitForFunction(() => window.__fake.stored.projects[1].data.title === "季度复盘");
        assert.equal((await page.stored()).projects.length, 2);
      }
      await noProblems(page);
    }
  });

  it("stamps a project when it is opened and left", async () => {
    const page = await firstStart();
    await page.waitForFunction(() => window.__fake.stored);
    const before = (await page.stored()).projects[1].updatedAt;
    await page.waitForTimeout(20);
    await page.locator(".project-cover").nth(1).click();
    await page.getByRole("button", { name: "返回项目" }).click();
    await page.waitForFunction((old) => window.__fake.stored.projects[1].updatedAt !== old, before);
    assert.ok((await page.stored()).projects[1].updatedAt > before);
    await noProblems(page);
  });

  it("renames, duplicates, archives and restores through the project menu", async () => {
    const page = await firstStart();
    await projectMenu(page, "研发平台 · 新版本发布", "重命名");
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "重命名演讲项目" }).waitFor();
    await dialog.getByRole("textbox", { name: "演讲名称" }).fill("发布会");
    await dialog.getByRole("button", { name: "保存名称" }).click();
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构", "发布会"]);

    // The menu also opens from the keyboard.
    await page.getByRole("button", { name: "项目操作：发布会", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "归档项目" }).click();
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构"]);
    // And from a plain click event, as assistive technology and voice control send it: on the
    // first use and on a menu mounted before.
    for (const title of ["从零理解 AI Agent 架构", "从零理解 AI Agent 架构"]) {
      await page.getByRole("button", { name: `项目操作：${title}`, exact: true }).evaluate((button) => button.click());
      await page.getByRole("menuitem", { name: "重命名" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("menuitem", { name: "重命名" }).waitFor({ state: "detached" });
    }
    assert.equal(await page.locator(".nav-count").textContent(), "1");
    await page.getByRole("button", { name: "已归档" }).click();
    assert.deepEqual(await cardTitles(page), ["发布会"]);
    await projectMenu(page, "发布会", "复制项目");
    await page.getByRole("button", { name: "全部项目" }).click();
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构", "发布会 · 副本"]);
    await page.getByRole("button", { name: "已归档" }).click();
    await projectMenu(page, "发布会", "恢复项目");
    await page.getByRole("button", { name: "全部项目" }).click();
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构", "发布会", "发布会 · 副本"]);
    await page.waitForFunction(() => window.__fake.stored?.projects.length === 3 && !window.__fake.stored.projects[1].archived);
    const stored = await page.stored();
    assert.deepEqual(
      stored.projects.map((p) => [p.data.title, p.archived]),
      [
        ["从零理解 AI Agent 架构", false],
        ["发布会", false],
        ["发布会 · 副本", false],
      ],
    );
    assert.equal(stored.sessions[0].title, "Agent 架构 · 完整彩排示例");
    await noProblems(page);
  });

  it("exports a project as its file with the notice", async () => {
    const page = await firstStart();
    const download = page.waitForEvent("download");
    await projectMenu(page, "研发平台 · 新版本发布", "导出文字与设置");
    const file = await download;
    assert.equal(file.suggestedFilename(), "研发平台 · 新版本发布.zemta.json");
    const exported = JSON.parse(await readFile(await file.path(), "utf8"));
    assert.equal(exported.version, 1);
    assert.equal(exported.project.id, "release");
    assert.deepEqual(exported.materials, []);
    await page.getByText("已导出项目文字与设置，不包含 PDF 和凭据").waitFor();
    await noProblems(page);
  });

  it("shows a project's history", async () => {
    const page = await firstStart();
    await page.locator(".project-card").first().getByRole("button", { name: "1 场演讲记录" }).click();
    const card = page.locator(".session-card");
    await card.waitFor();
    assert.equal(await page.locator("h1").textContent(), "从零理解 AI Agent 架构");
    assert.match(await card.textContent(), /11\/06 \d\d:00 · 3:00 · 4 页到达/);
    assert.match(await card.textContent(), /模拟记录/);
    assert.match(await card.textContent(), /1 个提问 · 8 个事件/);
    await page.screenshot({ path: join(shots, "history-1440x940.png") });
    await page.locator(".project-card").count();
    await page.getByRole("button", { name: "返回项目" }).waitFor();
    await page.locator(".nav").first().click();
    await page.locator(".project-card").nth(1).getByRole("button", { name: "0 场演讲记录" }).click();
    await page.getByText("第一场分享，等待发生。").waitFor();
    await noProblems(page);
  });

  it("edits global materials, moving the edited one to the end", async () => {
    const page = await firstStart();
    await page.getByRole("button", { name: "全局资料库" }).click();
    const titles = () => page.locator(".material-card h3").allTextContents();
    assert.deepEqual(await titles(), ["通用技术术语表", "团队分享表达规范"]);
    await page.locator(".material-card").first().getByRole("button", { name: "编辑资料" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("textbox", { name: "资料标题" }).fill("术语表");
    await dialog.getByRole("button", { name: "保存资料" }).click();
    assert.deepEqual(await titles(), ["团队分享表达规范", "术语表"]);

    await page.getByRole("button", { name: "添加全局资料" }).click();
    await dialog.getByRole("textbox", { name: "资料标题" }).fill("   ");
    assert.equal(await dialog.getByRole("button", { name: "保存资料" }).isDisabled(), true);
    await dialog.getByRole("textbox", { name: "正文" }).fill("正文");
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.deepEqual(await titles(), ["团队分享表达规范", "术语表"]);
    await page.waitForFunction(() => window.__fake.stored?.materials[1]?.title === "术语表");
    await noProblems(page);
  });
});

describe("save failures", () => {
  it("shows one toast for failures within its lifetime", async () => {
    const page = await firstStart({ failSaves: true });
    const toast = page.locator("[data-sonner-toast]", { hasText: saveFailure });
    await toast.waitFor({ timeout: 3500 });
    await projectMenu(page, "研发平台 · 新版本发布", "归档项目");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "save_workspace").length >= 2);
    await page.waitForTimeout(300);
    assert.equal(await toast.count(), 1);
    // The change stays in the window although nothing was stored.
    assert.deepEqual(await cardTitles(page), ["从零理解 AI Agent 架构"]);
    assert.equal(await page.stored(), undefined);
    await noProblems(page);
  });
});

describe("save failures, each one seen", () => {
  it("brings the failure's toast back in front when a save fails again while its notice is set", async () => {
    const page = await firstStart({ failSaves: true });
    const front = page.locator('[data-sonner-toast][data-front="true"][data-removed="false"]');
    await page.locator(".project-cover").first().click();
    await front.filter({ hasText: saveFailure }).waitFor({ timeout: 2000 });
    // A notice of the workspace's own comes in front of it.
    await page.locator('.main input[type="file"]').setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("notes") });
    await front.filter({ hasText: "请选择 PDF 文件" }).waitFor({ timeout: 2000 });
    // Typed well within the failure notice's lifetime: that save fails too, and is shown.
    await page.locator(".script-editor").pressSequentially("补");
    await front.filter({ hasText: saveFailure }).waitFor({ timeout: 2000 });
    await page.waitForTimeout(400);
    // Shown again, not twice.
    assert.equal(await page.locator("[data-sonner-toast]", { hasText: saveFailure }).count(), 1);
  });
});

describe("look", () => {
  const sizes = [
    [1440, 940],
    [1200, 800],
    [940, 700],
    [700, 900],
  ];
  for (const [width, height] of sizes) {
    it(`draws the library at ${width}×${height}`, async () => {
      const page = await firstStart({}, { viewport: { width, height } });
      await page.screenshot({ path: join(shots, `projects-${width}x${height}.png`) });
      const sidebar = await page.locator(".sidebar").boundingBox();
      assert.ok(width > 950 ? sidebar.width >= 180 : sidebar.width <= 75);
      await page.getByRole("button", { name: "全局资料库" }).click();
      await page.screenshot({ path: join(shots, `library-${width}x${height}.png`) });
      await page.locator(".nav").first().click();
      await page.getByRole("button", { name: "新建演讲" }).click();
      await page.getByRole("dialog").waitFor();
      await page.waitForTimeout(350);
      await page.screenshot({ path: join(shots, `new-project-${width}x${height}.png`) });
      await noProblems(page);
    });
  }
});
