import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch, openPage, serveDist } from "./harness.mjs";

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openView(nav, config = {}) {
  const page = await openPage(browser.context, server.origin, config);
  await page.locator(".project-card").first().waitFor();
  await page.getByRole("button", { name: nav, exact: true }).click();
  return page;
}

async function noProblems(page) {
  assert.deepEqual(await page.problems(), []);
  await page.close();
}

// The document that a first start stores.
async function seededDocument() {
  const page = await openPage(browser.context, server.origin);
  await page.waitForFunction(() => window.__fake.stored);
  const stored = await page.stored();
  await page.close();
  return stored;
}

// The stored document after every save issued so far has answered.
async function settledStore(page) {
  await page.waitForTimeout(100);
  return page.stored();
}

const cardNames = (page) => page.locator(".connection-card h3").allTextContents();
const editor = (page) => page.getByRole("dialog");
const field = (page, label) => editor(page).getByLabel(label, { exact: true });
const toast = (page, text) => page.locator("[data-sonner-toast]", { hasText: text }).first().waitFor();

describe("model services: connections and keys", () => {
  it("adds a connection with its key stored first and never in the document", async () => {
    const page = await openView("模型服务");
    await page.getByRole("button", { name: "添加连接" }).click();
    const save = editor(page).getByRole("button", { name: "保存连接" });
    assert.equal(await field(page, "API Key").getAttribute("placeholder"), "填写 API Key");
    await field(page, "连接名称").fill(" 备用模型 ");
    await field(page, "服务地址").fill("http://127.0.0.1:9/v1");
    assert.equal(await save.isDisabled(), true);
    await field(page, "模型名称").fill("m-2");
    assert.match(await editor(page).textContent(), /服务需支持 POST \/chat\/completions。/);
    await field(page, "API Key").fill("  sk-typed  ");
    await save.click();
    await toast(page, "连接已保存");
    assert.deepEqual(await cardNames(page), ["通用语言模型", "实时语音识别", "主播声音", " 备用模型 "]);

    const calls = await page.calls();
    const keyAt = calls.findIndex((call) => call.command === "save_credential");
    const added = calls.findIndex((call) => call.command === "save_workspace" && call.args.workspace.connections.length === 4);
    assert.ok(keyAt >= 0 && keyAt < added, "the key is saved before the connection");
    const id = calls[keyAt].args.id;
    assert.deepEqual(calls[keyAt].args, { id, secret: "sk-typed" });
    const stored = await settledStore(page);
    assert.deepEqual(stored.connections.at(-1), {
      id,
      name: " 备用模型 ",
      type: "LLM",
      vendor: "OpenAI 兼容接口",
      url: "http://127.0.0.1:9/v1",
      model: "m-2",
      protocol: "chat-completions",
    });
    assert.equal(JSON.stringify(stored).includes("sk-typed"), false);

    // Reopened, the editor only says that a key is stored; saving with the field empty keeps it.
    await page.getByRole("button", { name: "编辑配置" }).last().click();
    await page.waitForFunction(() => document.querySelector('[role="dialog"] input[type="password"]')?.placeholder === "已保存 · 留空保持不变");
    assert.equal(await field(page, "API Key").inputValue(), "");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await editor(page).waitFor({ state: "detached" });
    assert.equal((await page.calls("save_credential")).length, 1);
    await noProblems(page);
  });

  it("moves an edited connection to the end of the grid and of its bindings list", async () => {
    const page = await openView("模型服务", { credentials: ["llm"] });
    await page.getByRole("button", { name: "添加连接" }).click();
    await field(page, "连接名称").fill("第二模型");
    await field(page, "服务地址").fill("http://x");
    await field(page, "模型名称").fill("m2");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await editor(page).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "编辑配置" }).first().click();
    await field(page, "模型名称").fill("your-model-2");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await editor(page).waitFor({ state: "detached" });
    assert.deepEqual(await cardNames(page), ["实时语音识别", "主播声音", "第二模型", "通用语言模型"]);
    const options = await page.getByLabel("讲稿生成", { exact: true }).locator("option").allTextContents();
    assert.deepEqual(options, ["未选择", "第二模型 · m2", "通用语言模型 · your-model-2"]);
    assert.equal(await page.getByLabel("讲稿生成", { exact: true }).inputValue(), "llm");
    await noProblems(page);
  });

  it("adds nothing when the editor is closed without saving", async () => {
    const page = await openView("模型服务");
    for (const close of [() => editor(page).getByRole("button", { name: "关闭" }).click(), () => page.keyboard.press("Escape")]) {
      await page.getByRole("button", { name: "添加连接" }).click();
      await field(page, "连接名称").fill("草稿");
      await close();
      await editor(page).waitFor({ state: "detached" });
    }
    assert.equal((await cardNames(page)).length, 3);
    assert.equal((await page.calls("save_workspace")).length, 1);
    await noProblems(page);
  });

  it("keeps the editor and the list when the key cannot be saved", async () => {
    const refusal = "凭据存储不可用：Secret Service 未运行";
    const page = await openView("模型服务", { replies: { save_credential: { error: refusal } } });
    await page.getByRole("button", { name: "编辑配置" }).first().click();
    await field(page, "模型名称").fill("changed");
    await field(page, "API Key").fill("sk-new");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await toast(page, refusal);
    assert.equal(await field(page, "API Key").inputValue(), "sk-new");
    assert.equal(await field(page, "模型名称").inputValue(), "changed");
    assert.equal(await editor(page).getByRole("button", { name: "保存连接" }).isDisabled(), false);
    assert.equal((await page.calls("save_workspace")).length, 1);
    assert.deepEqual(await cardNames(page), ["通用语言模型", "实时语音识别", "主播声音"]);
    await noProblems(page);
  });

  it("lets a key save that answers after its editor closed act on no editor", async () => {
    const page = await openView("模型服务");
    const before = await settledStore(page);
    // Each key save answers only when the test lets it.
    await page.evaluate(() => {
      const fake = window.__fake;
      const store = fake.answers.save_credential;
      fake.answers.save_credential = (args) => new Promise((resolve) => (fake.answerKey = () => resolve(store(args))));
    });
    const reopen = [
      { name: "another connection's editor", card: 2, field: "服务地址" },
      { name: "the same connection opened again", card: 0, field: "模型名称" },
    ];
    for (const [i, next] of reopen.entries()) {
      await page.getByRole("button", { name: "编辑配置" }).nth(0).click();
      await field(page, "模型名称").fill("changed-in-a");
      await field(page, "API Key").fill(`sk-a-${i}`);
      await editor(page).getByRole("button", { name: "保存连接" }).click();
      await page.keyboard.press("Escape");
      await editor(page).waitFor({ state: "detached" });
      await page.getByRole("button", { name: "编辑配置" }).nth(next.card).click();
      await field(page, next.field).fill("typed in b");
      await page.evaluate(() => window.__fake.answerKey());
      await page.waitForFunction(() => window.__fake.credentials.includes("llm"));
      await page.waitForTimeout(200);
      assert.equal(await editor(page).count(), 1, next.name);
      assert.equal(await field(page, next.field).inputValue(), "typed in b", next.name);
      assert.equal(await editor(page).getByRole("button", { name: "保存连接" }).isDisabled(), false, next.name);
      await page.keyboard.press("Escape");
      await editor(page).waitFor({ state: "detached" });
    }
    assert.equal(await page.locator("[data-sonner-toast]", { hasText: "连接已保存" }).count(), 0);
    assert.deepEqual((await settledStore(page)).connections, before.connections);
    await noProblems(page);
  });

  it("drops a late has_credential answer for an editor that has since changed", async () => {
    const page = await openView("模型服务", { credentials: ["llm"], delays: { "has_credential:llm": 1200 } });
    await page.getByRole("button", { name: "编辑配置" }).nth(0).click();
    await page.keyboard.press("Escape");
    await editor(page).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "编辑配置" }).nth(2).click();
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.command === "has_credential").length === 2);
    await page.waitForTimeout(1600);
    assert.equal(await field(page, "API Key").getAttribute("placeholder"), "填写 API Key");
    // The same connection opened again waits for its own answer.
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "编辑配置" }).nth(0).click();
    await page.waitForFunction(
      () => document.querySelector('[role="dialog"] input[type="password"]')?.placeholder === "已保存 · 留空保持不变",
    );
    await noProblems(page);
  });

  it("shows 无法读取凭据状态 when the store cannot answer", async () => {
    const page = await openView("模型服务", { replies: { has_credential: { error: "凭据存储不可用" } } });
    await page.getByRole("button", { name: "编辑配置" }).first().click();
    await toast(page, "无法读取凭据状态");
    assert.equal(await field(page, "API Key").getAttribute("placeholder"), "填写 API Key");
    await noProblems(page);
  });

  it("refuses to delete a bound connection until its use is cleared", async () => {
    const page = await openView("模型服务");
    await page.getByRole("button", { name: "删除实时语音识别", exact: true }).click();
    await toast(page, "请先解除下方全局默认用途");
    await page.getByLabel("语音识别", { exact: true }).selectOption("");
    await page.getByRole("button", { name: "删除实时语音识别", exact: true }).click();
    assert.deepEqual(await cardNames(page), ["通用语言模型", "主播声音"]);
    const stored = await settledStore(page);
    assert.deepEqual(stored.bindings, { script: "llm", qa: "llm", asr: "", tts: "tts" });
    assert.deepEqual(stored.connections.map((c) => c.id), ["llm", "tts"]);
    await noProblems(page);
  });

  // The grid draws the first screen of cards at once and the rest right after.
  it("draws every card of a long list in order, and each of them acts", async () => {
    const seeded = await seededDocument();
    const extra = Array.from({ length: 40 }, (_, i) => ({
      id: `extra-${i}`,
      name: `连接 ${i}`,
      type: "LLM",
      vendor: "OpenAI 兼容接口",
      url: "http://127.0.0.1:9/v1",
      model: `m-${i}`,
    }));
    const page = await openView("模型服务", { stored: { ...seeded, connections: [...seeded.connections, ...extra] } });
    const names = [...seeded.connections, ...extra].map((c) => c.name);
    await page.waitForFunction((count) => document.querySelectorAll(".connection-card").length === count, names.length);
    assert.deepEqual(await cardNames(page), names);
    await page.getByRole("button", { name: "删除连接 39", exact: true }).click();
    assert.deepEqual(await cardNames(page), names.slice(0, -1));
    assert.equal((await settledStore(page)).connections.length, names.length - 1);
    await noProblems(page);
  });
});

describe("model services: the editor's fields", () => {
  it("follows the type and protocol and stores the raw-PCM stream settings", async () => {
    const page = await openView("模型服务");
    await page.getByRole("button", { name: "编辑配置" }).nth(2).click();
    const select = (label) => field(page, label);
    const shownText = async (label) => select(label).evaluate((s) => s.selectedOptions[0].textContent);
    await select("服务地址").fill("http://127.0.0.1:9/v1");
    await select("默认音色 ID").fill("alloy");
    await select("接口协议").selectOption("chat-audio-output");
    assert.deepEqual([await shownText("请求音频格式"), await shownText("SSE 分片编码")], ["WAV", "含 WAV 文件头"]);
    assert.equal(await select("音色参数").count(), 0);
    await select("请求音频格式").selectOption("pcm16");
    assert.equal(await shownText("SSE 分片编码"), "裸 PCM16（小端）");
    await select("采样率（Hz）").fill("24000");
    await select("声道数").fill("1");
    await select("声道数").fill("");
    // Type away and back: the protocol and format return to the first protocol's defaults.
    await select("能力类型").selectOption("LLM");
    assert.equal(await select("默认音色 ID").count(), 0);
    await select("能力类型").selectOption("TTS");
    assert.deepEqual([await shownText("接口协议"), await shownText("请求音频格式")], ["OpenAI Audio Speech", "MP3"]);
    assert.equal(await select("默认音色 ID").inputValue(), "alloy");
    await select("接口协议").selectOption("chat-audio-output");
    await select("请求音频格式").selectOption("pcm16");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await editor(page).waitFor({ state: "detached" });
    const saved = (await settledStore(page)).connections.at(-1);
    assert.deepEqual(
      [saved.protocol, saved.audioFormat, saved.voice, saved.sampleRate, "channels" in saved],
      ["chat-audio-output", "pcm16", "alloy", 24000, false],
    );

    await page.getByRole("button", { name: "编辑配置" }).nth(1).click();
    await select("服务地址").fill("http://127.0.0.1:9/v1");
    await select("接口协议").selectOption("chat-audio-input");
    assert.deepEqual([await shownText("输入音频编码"), await shownText("转写响应")], ["Base64", "SSE 文本增量"]);
    await select("转写响应").selectOption({ label: "JSON 完整文本" });
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await editor(page).waitFor({ state: "detached" });
    assert.equal((await settledStore(page)).connections.at(-1).asrStream, false);
    await noProblems(page);
  });

  it("lets a fractional sample rate fail the document's save, storing nothing", async () => {
    const page = await openView("模型服务");
    await page.getByRole("button", { name: "编辑配置" }).nth(2).click();
    await field(page, "服务地址").fill("http://127.0.0.1:9/v1");
    await field(page, "接口协议").selectOption("chat-audio-output");
    await field(page, "SSE 分片编码").selectOption("pcm16");
    await field(page, "采样率（Hz）").fill("44100.5");
    await editor(page).getByRole("button", { name: "保存连接" }).click();
    await toast(page, "保存失败：请检查磁盘空间或目录权限，当前修改仍保留在窗口中");
    assert.equal((await page.calls("save_workspace")).length, 1);
    await noProblems(page);
  });
});

describe("model services: tests", () => {
  it("tests an LLM with Reply OK. and shows the native refusal as it is", async () => {
    const page = await openView("模型服务", { replies: { complete_text: { value: "OK." } } });
    await page.getByRole("button", { name: "测试连接" }).first().click();
    await toast(page, "模型连接验证成功");
    assert.deepEqual((await page.calls("complete_text"))[0].args, {
      connectionId: "llm",
      messages: [{ role: "user", content: "Reply OK." }],
    });
    const refusal = "请先为连接“通用语言模型”配置 API Key";
    await page.evaluate((error) => (window.__fake.replies.complete_text = { error }), refusal);
    await page.getByRole("button", { name: "测试连接" }).first().click();
    await toast(page, refusal);
    await noProblems(page);
  });

  it("transcribes a file of exactly 12 MiB and refuses one byte more before any upload", async () => {
    const page = await openView("模型服务", { replies: { transcribe_audio: { value: "大家好，这是一段测试录音。" } } });
    await page.getByRole("button", { name: "测试连接" }).nth(1).click();
    const dialog = editor(page);
    await dialog.getByText("OpenAI Audio Transcriptions · 整段录音提交后转写").waitFor();
    const button = dialog.getByRole("button", { name: "上传并转写" });
    assert.equal(await button.isDisabled(), true);
    const limit = 12 * 1024 * 1024;
    const input = dialog.locator('input[type="file"]');
    await input.setInputFiles({ name: "over.WAV", mimeType: "audio/wav", buffer: Buffer.alloc(limit + 1) });
    await button.click();
    await dialog.getByRole("alert").filter({ hasText: "Error: 请选择 12 MB 以内的音频文件" }).waitFor();
    assert.equal((await page.calls("transcribe_audio")).length, 0);
    await input.setInputFiles({ name: "exact.M4A", mimeType: "audio/mp4", buffer: Buffer.alloc(limit) });
    await button.click();
    await dialog.getByRole("status").filter({ hasText: "大家好，这是一段测试录音。" }).waitFor();
    const [call] = await page.calls("transcribe_audio");
    assert.deepEqual([call.args.connectionId, call.args.format, call.args.audio.length], ["asr", "m4a", Math.ceil(limit / 3) * 4]);
    assert.equal(await dialog.getByRole("alert").count(), 0);

    const nativeText = "转写服务返回错误：HTTP 500";
    await page.evaluate((error) => (window.__fake.replies.transcribe_audio = { error }), nativeText);
    await button.click();
    await dialog.getByRole("alert").filter({ hasText: nativeText }).waitFor();
    assert.equal(await dialog.getByRole("alert").textContent(), nativeText);
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "detached" });
    await noProblems(page);
  });

  it("previews a TTS connection with the fixed text, once a voice is given", async () => {
    const stored = await seededDocument();
    const tts = stored.connections.find((c) => c.type === "TTS");
    Object.assign(tts, { protocol: "chat-audio-output", streamEncoding: "pcm16", sampleRate: 24000, channels: 1, voice: "" });
    const chunks = [0, 1, 2].map(() => Buffer.alloc(4800).toString("base64"));
    const page = await openView("模型服务", { stored, speech: { chunks, firstDelayMs: 50, gapMs: 10 } });
    await page.getByRole("button", { name: "测试并试听" }).click();
    const dialog = editor(page);
    await dialog.getByRole("button", { name: "播放试听" }).click();
    await dialog.getByRole("alert").filter({ hasText: "请配置 TTS 连接、音色和试听文本" }).waitFor();
    assert.equal((await page.calls("start_speech")).length, 0);
    await dialog.getByLabel("音色 ID").fill("alloy");
    await dialog.getByRole("button", { name: "播放试听" }).click();
    await dialog.getByText(/音频到达 \d+ ms/).waitFor();
    const [call] = await page.calls("start_speech");
    assert.deepEqual([call.args.connectionId, call.args.text, call.args.voice], [tts.id, "你好，这里是 Zemta。欢迎试听当前主播音色。", "alloy"]);
    await dialog.getByRole("button", { name: "关闭", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await noProblems(page);
  });

  it("has no test for a type outside the table", async () => {
    const page = await openPage(browser.context, server.origin);
    await page.waitForFunction(() => window.__fake.stored);
    const stored = await page.stored();
    await page.close();
    stored.connections.push({ id: "odd", name: "旧连接", type: "VLM", vendor: "", url: "http://x", model: "v" });
    const odd = await openView("模型服务", { stored });
    await odd.getByRole("button", { name: "测试连接" }).last().click();
    await toast(odd, "此能力没有可用的测试入口");
    await noProblems(odd);
  });
});

describe("Feishu settings", () => {
  it("saves the secret first, stores the trimmed App ID, checks, and offers the permission page", async () => {
    const authorizationUrl = "https://open.feishu.cn/app/cli_a/auth?q=im:message.group_at_msg:readonly";
    const page = await openView("设置", {
      replies: { test_feishu_credentials: { value: { missingScopes: ["im:message.group_at_msg:readonly", "im:message"], authorizationUrl } } },
      failOps: ["opener.open_url"],
    });
    const check = page.getByRole("button", { name: "检查权限" });
    const save = page.getByRole("button", { name: "保存并检查" });
    await page.getByLabel("App ID").fill("  cli_a ");
    assert.deepEqual([await check.isDisabled(), await save.isDisabled()], [true, true]);
    await page.getByLabel("App Secret").fill(" feishu-secret-1 ");
    assert.deepEqual([await check.isDisabled(), await save.isDisabled()], [true, false]);
    assert.equal(await page.locator(".feishu-config .status-chip").textContent(), "待配置");
    await save.click();

    const dialog = page.getByRole("dialog");
    await dialog.getByText("im:message.group_at_msg:readonly、im:message").waitFor();
    const commands = (await page.calls()).map((c) => c.command).filter((c) => c !== "save_workspace" && c !== "load_workspace");
    assert.deepEqual(commands, ["has_credential", "save_credential", "test_feishu_credentials"]);
    assert.deepEqual((await page.calls("save_credential"))[0].args, { id: "feishu", secret: "feishu-secret-1" });
    assert.deepEqual((await page.calls("test_feishu_credentials"))[0].args, { appId: "cli_a" });
    const stored = await settledStore(page);
    assert.deepEqual(stored.feishu, { appId: "cli_a", transport: "long-connection", demoCredential: false });
    assert.equal(JSON.stringify(stored).includes("feishu-secret-1"), false);
    assert.equal(await page.getByLabel("App ID").inputValue(), "  cli_a ");
    assert.equal(await page.getByLabel("App Secret").getAttribute("placeholder"), "已保存 · 留空保持不变");
    assert.equal(await page.locator(".feishu-config .status-chip").textContent(), "已保存配置");

    await dialog.getByRole("button", { name: "前往权限管理" }).click();
    await dialog.getByRole("alert").filter({ hasText: "无法打开浏览器，请复制下方链接。" }).waitFor();
    await dialog.getByText(authorizationUrl, { exact: true }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__fake.ops.filter((o) => o.operation === "opener.open_url")), [
      { operation: "opener.open_url", args: { url: authorizationUrl } },
    ]);

    // Checking again closes the dialog at once; with everything granted it stays closed.
    await page.evaluate(() => {
      window.__fake.delays.test_feishu_credentials = 2500;
      window.__fake.replies.test_feishu_credentials = { value: { missingScopes: [], authorizationUrl: "" } };
    });
    await dialog.getByRole("button", { name: "重新检查" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "检查中…" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "保存并检查" }).isDisabled(), true);
    await page.getByText("凭据有效，群消息所需权限已生效。").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);

    // Editing the App ID hides the saved line; the check then uses the edited App ID.
    assert.equal(await page.getByText("配置已保存。").count(), 1);
    await page.getByLabel("App ID").fill("cli_b");
    assert.equal(await page.getByText("配置已保存。").count(), 0);
    await page.getByRole("button", { name: "检查权限" }).click();
    await page.getByText("凭据有效，群消息所需权限已生效。").waitFor();
    assert.deepEqual((await page.calls("test_feishu_credentials")).at(-1).args, { appId: "cli_b" });
    assert.equal(await page.locator(".feishu-config .status-chip").textContent(), "已保存配置");
    await noProblems(page);
  });

  it("with a stored secret saves without sending one and runs the check", async () => {
    const failure = "飞书接口请求失败：网络不可达";
    const page = await openView("设置", { credentials: ["feishu"], replies: { test_feishu_credentials: { error: failure } } });
    await page.waitForFunction(() => document.querySelector('input[type="password"]')?.placeholder === "已保存 · 留空保持不变");
    await page.getByLabel("App ID").fill("cli_c");
    assert.equal(await page.getByRole("button", { name: "检查权限" }).isDisabled(), false);
    await page.getByLabel("App Secret").fill("typed");
    assert.equal(await page.getByRole("button", { name: "检查权限" }).isDisabled(), true);
    await page.getByLabel("App Secret").fill("");
    await page.getByRole("button", { name: "保存并检查" }).click();
    await page.getByText(failure, { exact: true }).waitFor();
    assert.equal((await page.calls("save_credential")).length, 0);
    assert.equal((await page.calls("test_feishu_credentials")).length, 1);
    assert.equal(await page.getByText("配置已保存。").count(), 1);
    await noProblems(page);
  });

  it("leaves the stored configuration and badge as they were when the secret cannot be saved", async () => {
    const refusal = "凭据存储不可用：Secret Service 未运行";
    const page = await openView("设置", { replies: { save_credential: { error: refusal } } });
    await page.getByLabel("App ID").fill("cli_d");
    await page.getByLabel("App Secret").fill("s");
    await page.getByRole("button", { name: "保存并检查" }).click();
    await page.getByText(refusal, { exact: true }).waitFor();
    assert.equal(await page.getByText("配置已保存。").count(), 0);
    assert.equal(await page.locator(".feishu-config .status-chip").textContent(), "待配置");
    assert.equal((await settledStore(page)).feishu, undefined);
    assert.equal((await page.calls("test_feishu_credentials")).length, 0);
    await noProblems(page);
  });

  it("keeps a secret saved while the opening question was unanswered", async () => {
    for (const answer of [{ value: false }, { error: "凭据存储不可用" }]) {
      const page = await openPage(browser.context, server.origin, {
        replies: { test_feishu_credentials: { value: { missingScopes: [], authorizationUrl: "" } } },
      });
      await page.locator(".project-card").first().waitFor();
      // The page's question whether a secret is stored answers only when the test lets it.
      await page.evaluate((answer) => {
        const fake = window.__fake;
        fake.answers.has_credential = () =>
          new Promise((resolve, reject) => (fake.answerStored = () => ("error" in answer ? reject(answer.error) : resolve(answer.value))));
      }, answer);
      await page.getByRole("button", { name: "设置", exact: true }).click();
      await page.getByLabel("App ID").fill("cli_e");
      await page.getByLabel("App Secret").fill("secret-e");
      await page.getByRole("button", { name: "保存并检查" }).click();
      await page.getByText("凭据有效，群消息所需权限已生效。").waitFor();
      await page.evaluate(() => window.__fake.answerStored());
      await page.waitForTimeout(200);
      assert.equal(await page.getByLabel("App Secret").getAttribute("placeholder"), "已保存 · 留空保持不变");
      assert.equal(await page.getByRole("button", { name: "检查权限" }).isDisabled(), false);
      assert.equal(await page.getByText("凭据有效，群消息所需权限已生效。").count(), 1);
      await noProblems(page);
    }
  });

  it("says 读取凭据状态失败 when the store cannot answer", async () => {
    const page = await openView("设置", { replies: { has_credential: { error: "凭据存储不可用" } } });
    await page.getByText("读取凭据状态失败", { exact: true }).waitFor();
    await noProblems(page);
  });
});
