// One whole talk in the real program, driven through its own pages as a speaker drives them:
// connections with keyring keys on the model services page, a new project, a real PDF, every
// page's script generated and confirmed, the rehearsal check, a narrated talk the audience window
// follows, the summary, the history, the replay and the project export. Both windows are
// photographed at every stage into the folder printed at the start.

import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { makePdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { startChatService } from "./lib/chat-service.mjs";
import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";
import { click, startTalk, storedTalk, storedWorkspace, waitForText } from "./lib/talk.mjs";
import { ELEMENT, addConnection, choose, hasCredential, keyringSecret, openLibrary, screenshot } from "./lib/ui.mjs";
import { startVoiceService } from "./voice-service.mjs";

const shots = join(process.env.ZEMTA_E2E_SHOTS ?? tmpdir(), "whole-talk");

const pages = [["New release launch plan"], ["Timeline and owners"], ["Risks and questions"]];
// Short scripts keep the narration quick; the last page's audio ends in a long silence so the
// speaker ends the talk by hand while it still plays.
const scripts = ["欢迎来到新品发布会。", "这是时间安排和负责人。", "最后谈风险，谢谢。"];
const keys = { llm: "sk-whole-talk-llm-7Q2", tts: "sk-whole-talk-tts-9X4" };

// Every file under `dir`, recursively.
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true })
    .map((name) => join(dir, name))
    .filter((path) => statSync(path).isFile());
}

// No file of the program's (the database and its journal, the web view's storage, the export)
// holds a key typed into the model services page.
function assertNoKeyUnder(root) {
  for (const file of filesUnder(root))
    for (const key of Object.values(keys)) assert.equal(readFileSync(file).includes(key), false, `${file} holds a key`);
}

test("a whole talk: models, project, PDF, scripts, rehearsal, narrated talk, history, replay, export", async () => {
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  console.log(`screenshots: ${shots}`);

  // The script model answers each page's prompt ("当前第 N/M 页") with that page's script.
  const chat = await startChatService({
    reply: (request) => scripts[Number(/当前第 (\d+)\//.exec(request.messages[1].content)[1]) - 1],
  });
  const voice = await startVoiceService({
    firstDelayMs: 50,
    speed: 8,
    padSeconds: (spoken) => (spoken === scripts.at(-1) ? 60 : 0),
  });
  const app = await launch({ binary: APP_BINARY });
  const { session } = app;
  const main = await session.windowHandle();
  let audience;
  let stage = 0;

  const find = async (using, value) => (await session.command("POST", "/element", { using, value }))[ELEMENT];
  // A real pointer click on the element, where the page's control wants one (menus).
  const pointerClick = async (using, value) => {
    const id = await eventually(() => find(using, value), { what: value });
    await session.command("POST", `/element/${id}/click`, {});
  };
  const value = (js) => session.evaluate(`return (${js})`);
  const until = (js, what, timeoutMs = 60000) => eventually(() => value(js), { what, timeoutMs });
  const toast = (wanted) =>
    until(`[...document.querySelectorAll("[data-sonner-toast]")].some((t) => t.textContent.includes(${JSON.stringify(wanted)}))`, `the notice "${wanted}"`);

  // A WebDriver screenshot of each open window, the driver left on `back` afterwards.
  const photograph = async (name, back = main) => {
    stage += 1;
    const open = await session.windowHandles();
    for (const [window, handle] of [["main", main], ["audience", audience]]) {
      if (!open.includes(handle)) continue;
      await session.switchToWindow(handle);
      writeFileSync(join(shots, `${String(stage).padStart(2, "0")}-${name}-${window}.png`), await screenshot(session));
    }
    await session.switchToWindow(back);
  };

  try {
    await openLibrary(app);
    await photograph("library");

    // The model services page: a script model and a streamed speech connection, keys typed in.
    await click(session, "模型服务");
    const llm = { name: "发布会讲稿模型", type: "LLM", url: chat.url, model: "script-e2e", key: keys.llm };
    const tts = {
      name: "发布会主讲语音",
      type: "TTS",
      protocol: "chat-audio-output",
      fields: { 请求音频格式: "wav", "SSE 分片编码": "wav" },
      url: voice.url,
      model: "tts-e2e",
      voice: "alloy",
      key: keys.tts,
    };
    for (const connection of [llm, tts]) await addConnection(session, connection);
    const ids = await eventually(
      () => {
        const connections = storedWorkspace(app).connections;
        const [l, t] = [llm, tts].map((c) => connections.find((s) => s.name === c.name)?.id);
        return l && t && { llm: l, tts: t };
      },
      { what: "the stored connections" },
    );
    await choose(session, "讲稿生成", ids.llm);
    await choose(session, "语音合成", ids.tts);
    await eventually(
      () => {
        const { bindings } = storedWorkspace(app);
        return bindings.script === ids.llm && bindings.tts === ids.tts;
      },
      { what: "the stored bindings" },
    );
    for (const kind of ["llm", "tts"]) {
      assert.equal(keyringSecret(ids[kind]), keys[kind], `the keyring holds the ${kind} key`);
      assert.equal(await hasCredential(session, ids[kind]), true);
    }
    assertNoKeyUnder(app.home.root);
    await photograph("model-services");

    // A new project, and a real PDF through the file chooser's input, as the chooser fills it.
    await pointerClick("css selector", 'button.nav[aria-label="演讲项目"]');
    await click(session, "新建演讲");
    const nameField = await eventually(() => find("css selector", '[role="dialog"] input'), { what: "the name field" });
    await session.command("POST", `/element/${nameField}/value`, { text: "发布会" });
    await click(session, "创建演讲项目");
    await until(`document.querySelector(".workflow")`, "the project workspace");
    await photograph("project-created");

    const deckPath = join(app.home.root, "新品发布会.pdf");
    writeFileSync(deckPath, makePdf(pages));
    await session.command("POST", `/element/${await find("css selector", 'input[type="file"]')}/value`, { text: deckPath });
    await until(`document.querySelectorAll(".thumbnail").length === ${pages.length}`, "the thumbnails");
    assert.equal(await value(`document.querySelector(".main-header h1").textContent`), "新品发布会");
    await until(`document.querySelector(".slide-frame canvas")?.width > 0`, "the preview");
    await click(session, "打开观众演示窗口");
    audience = await eventually(async () => (await session.windowHandles()).find((h) => h !== main), {
      what: "the audience window",
    });
    await photograph("pdf-imported");

    // Every page's script from the script model, then confirmed.
    await click(session, "生成全部");
    await click(session, "生成全部讲稿", ".modal button.primary");
    await toast("讲稿已生成");
    assert.ok(chat.requests.length >= pages.length);
    assert.ok(chat.requests.every((r) => r.path === "/v1/chat/completions" && r.authorization === `Bearer ${keys.llm}`));
    assert.ok(chat.requests.every((r) => r.body.model === "script-e2e"));
    const project = () => storedWorkspace(app).projects.find((p) => p.data.title === "新品发布会");
    await eventually(() => JSON.stringify(project()?.data.slides.map((s) => s.script)) === JSON.stringify(scripts), {
      what: "every page's script stored",
    });
    for (const [index, script] of scripts.entries()) {
      await session.evaluate(`document.querySelectorAll(".thumbnail")[args[0]].click(); return true;`, index);
      await until(`document.querySelector(".script-editor").value === ${JSON.stringify(script)}`, `page ${index + 1}'s script shown`);
    }
    await photograph("scripts-generated");
    await session.evaluate(
      `[...document.querySelectorAll(".readiness button")].find((b) => b.textContent.includes("讲稿待确认")).click(); return true;`,
    );
    await until(`document.querySelector(".readiness")?.textContent.includes("讲稿已确认")`, "the confirmation");
    await eventually(() => project().data.confirmed, { what: "the stored confirmation" });
    await photograph("scripts-confirmed");

    // Back to the first page, the rehearsal check, and the talk.
    await session.evaluate(`document.querySelector(".thumbnail").click(); return true;`);
    await startTalk(app, {
      opened: true,
      beforeStart: async () => {
        const checks = await value(
          `Object.fromEntries([...document.querySelectorAll(".check-card")].map((c) => [c.dataset.check, c.querySelector(".status-chip").textContent]))`,
        );
        assert.equal(checks["演讲内容"], "讲稿齐全");
        assert.equal(checks["全局模型服务"], "已配置");
        assert.equal(checks["音频设备"], "已确认音频");
        await photograph("rehearsal-checked");
      },
    });

    // The narration turns the pages; the audience window follows each turn.
    await session.switchToWindow(audience);
    for (const index of pages.keys()) {
      await until(
        `document.querySelector(".audience-window")?.dataset.drawn?.endsWith(":${index}") && !document.querySelector(".audience-window canvas")?.hidden`,
        `the audience window on page ${index + 1}`,
        index === 0 ? 60000 : 30000,
      );
      await photograph(`presenting-page-${index + 1}`, audience);
    }
    await session.switchToWindow(main);
    await eventually(() => voice.requests.length === scripts.length, { what: "the last page's speech requested" });
    assert.deepEqual(
      voice.requests.map((r) => r.json.messages.at(-1).content),
      scripts,
      "each page's script was spoken once, in order",
    );
    assert.ok(
      voice.requests.every((r) => r.path === "/v1/chat/completions" && r.json.stream === true && r.authorization === `Bearer ${keys.tts}`),
    );

    // The speaker ends the talk on its last page: the summary, and the stored record.
    await click(session, "结束演讲");
    await click(session, "结束并查看概览");
    await waitForText(session, "每一次分享，都有回响。");
    assert.match(await value(`document.querySelector(".summary-grid").innerText`), /3 \/ 3/);
    const record = await storedTalk(app, pages.length);
    assert.equal(record.projectId, project().id);
    await photograph("summary");

    // The history lists it; the replay shows it.
    await click(session, "查看演讲记录与回放");
    await waitForText(session, "查看回放");
    const cards = await value(`[...document.querySelectorAll(".session-card")].map((c) => c.innerText)`);
    assert.equal(cards.length, 1);
    assert.match(cards[0], /本机主讲/);
    assert.match(cards[0], /3 页到达/);
    assert.match(cards[0], new RegExp(`${record.events.length} 个事件`));
    await photograph("history");

    await click(session, "查看回放");
    await waitForText(session, `第 1 / ${pages.length} 页`);
    assert.deepEqual(
      await value(`[...document.querySelectorAll(".timeline-list .timeline-event b")].map((b) => b.textContent)`),
      record.events.map((e) => e.title),
    );
    for (let i = 1; i < record.events.length; i++)
      await session.evaluate(`document.querySelector('button[aria-label="下一个事件"]').click(); return true;`);
    await waitForText(session, `第 ${pages.length} / ${pages.length} 页`);
    assert.match(await value(`document.querySelector(".replay-main").innerText`), new RegExp(scripts.at(-1)));
    await photograph("replay");

    // The export, from the project's menu in the library.
    await click(session, "返回演讲记录");
    await pointerClick("css selector", 'button.nav[aria-label="演讲项目"]');
    await pointerClick("css selector", 'button[aria-label="项目操作：新品发布会"]');
    await pointerClick("xpath", '//*[@role="menuitem"][contains(., "导出文字与设置")]');
    await toast("已导出项目文字与设置，不包含 PDF 和凭据");
    const exported = await eventually(() => filesUnder(app.home.root).find((f) => f.endsWith("新品发布会.zemta.json")), {
      what: "the export file",
      timeoutMs: 15000,
    });
    console.log(`export: ${exported}`);
    // The download's file exists from its start: read it once it is whole.
    const file = await eventually(
      () => {
        const text = readFileSync(exported, "utf8");
        try {
          JSON.parse(text);
          return text;
        } catch {
          return false;
        }
      },
      { what: "the whole export file" },
    );
    const parsed = JSON.parse(file);
    assert.deepEqual(Object.keys(parsed), ["version", "project", "materials", "note"]);
    assert.equal(parsed.version, 1);
    const stored = storedWorkspace(app);
    assert.deepEqual(parsed.project, project());
    assert.deepEqual(
      parsed.materials,
      stored.materials.filter((m) => parsed.project.data.materialIds.includes(m.id)),
    );
    assert.equal(file.includes("%PDF"), false, "no PDF bytes in the export");
    assert.equal(parsed.note, "不包含密钥或 PDF 二进制；PDF 请另行备份。");
    assert.equal(file, JSON.stringify(parsed, null, 2));
    await photograph("exported");

    // A second export lands beside the first instead of replacing it.
    await pointerClick("css selector", 'button[aria-label="项目操作：新品发布会"]');
    await pointerClick("xpath", '//*[@role="menuitem"][contains(., "导出文字与设置")]');
    const second = await eventually(
      () => filesUnder(app.home.root).find((f) => f.endsWith("新品发布会 (1).zemta.json")),
      { what: "the second export file", timeoutMs: 15000 },
    );
    await eventually(() => readFileSync(second, "utf8") === file, { what: "the second export's text" });
    assert.equal(readFileSync(exported, "utf8"), file, "the first export is left as it was");
    assertNoKeyUnder(app.home.root);
  } catch (e) {
    console.error(`failed after stage ${stage}:`, e?.name, e?.message, e?.stack);
    throw e;
  } finally {
    await app.stop();
    await chat.close();
    await voice.close();
  }
});
