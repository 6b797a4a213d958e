// The model services page, the Feishu page and the replay in the real program: connections set
// up through the page against a loopback model service, keys in the real keyring, each tested
// and bound; the seeded session replayed; the Feishu check against its real, unreachable host,
// and in the test build that points the check at a loopback token service, its whole success
// path.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { describe, test } from "node:test";

import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";
import { click, deck, setUp, startTalk, storedWorkspace, text, waitForText } from "./lib/talk.mjs";
import { addConnection, cardAction, choose, hasCredential, keyringSecret, openLibrary, typeInto as type } from "./lib/ui.mjs";
import { homeWithHandler } from "./lib/url-handler.mjs";
import { audioFile, startVoiceService } from "./voice-service.mjs";

// Chat completions (JSON), audio transcriptions and audio speech, each answering as a service
// of that protocol does; every request is kept.
async function startModelService() {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const record = { path: req.url, authorization: req.headers.authorization, type: req.headers["content-type"], body };
      requests.push(record);
      const json = (value) => {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.url === "/v1/chat/completions") {
        record.json = JSON.parse(body);
        json({ choices: [{ message: { role: "assistant", content: "OK." } }] });
      } else if (req.url === "/v1/audio/transcriptions") {
        json({ text: "今天的分享到此结束。" });
      } else if (req.url === "/v1/audio/speech") {
        record.json = JSON.parse(body);
        res.writeHead(200, { "content-type": "audio/mpeg" });
        res.end(audioFile(record.json.input, record.json.response_format));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The Feishu open platform's token endpoint, answering a valid app with a token and the
// permissions it has been granted (`granted`, which the test changes); every request is kept.
async function startFeishuTokenService() {
  const service = { granted: "contact:user.base:readonly", requests: [] };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      service.requests.push({ method: req.method, path: req.url, body: JSON.parse(Buffer.concat(chunks).toString() || "null") });
      if (req.method !== "POST" || req.url !== "/oauth/v3/token") {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ code: 0, access_token: "t-e2e", expires_in: 7200, scope: service.granted }));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  service.origin = `http://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

// The two message lines of the Feishu page once no check runs: "配置已保存。" and the check's.
const feishuLines = (session) =>
  eventually(
    () =>
      session.evaluate(
        `const lines = [...document.querySelectorAll(".config-feedback")].map((e) => e.textContent);
         return lines.length === 2 && !document.querySelector(".spin") && lines;`,
      ),
    { timeoutMs: 60000, what: "the check's message" },
  );

// Opens the Feishu page from the library, types the App ID and secret, presses "保存并检查" and
// answers the two message lines once the check has ended.
async function saveFeishu(app, appId, secret) {
  await openLibrary(app);
  await click(app.session, "设置");
  await type(app.session, "App ID", appId);
  await type(app.session, "App Secret", secret);
  await click(app.session, "保存并检查");
  return feishuLines(app.session);
}

// From the library: the first project's session history, then the replay of its first session.
async function openReplay(session) {
  await eventually(
    () =>
      session.evaluate(
        `const b = [...document.querySelectorAll("button")].find((e) => e.textContent.includes("场演讲记录"));
         b?.click();
         return Boolean(b);`,
      ),
    { what: "the history button" },
  );
  await click(session, "查看回放");
}

describe("model services in the real program", () => {
  test("connections configured through the page are tested with their keyring keys and bound", async () => {
    const service = await startModelService();
    const app = await launch({ binary: APP_BINARY });
    const { session } = app;
    try {
      await openLibrary(app);
      await click(session, "模型服务");
      const planned = [
        { name: "E2E 语言模型", type: "LLM", model: "llm-e2e", key: "sk-e2e-llm" },
        { name: "E2E 语音合成", type: "TTS", model: "tts-e2e", key: "sk-e2e-tts", voice: "alloy" },
        { name: "E2E 语音识别", type: "ASR", model: "asr-e2e", key: "sk-e2e-asr" },
      ];
      for (const connection of planned) await addConnection(session, { ...connection, url: service.url });

      const stored = await eventually(
        () => {
          const doc = storedWorkspace(app);
          return planned.every((p) => doc.connections.some((c) => c.name === p.name)) && doc;
        },
        { what: "the stored connections" },
      );
      const ids = {};
      for (const p of planned) {
        const saved = stored.connections.find((c) => c.name === p.name);
        ids[p.type] = saved.id;
        assert.equal(saved.url, service.url);
        assert.equal(await hasCredential(session, saved.id), true);
        assert.equal(keyringSecret(saved.id), p.key, `the keyring holds the key of ${p.name}`);
      }
      assert.deepEqual(
        planned.map((p) => stored.connections.find((c) => c.name === p.name).protocol),
        ["chat-completions", "audio-speech", "audio-transcriptions"],
      );
      const database = execFileSync("sqlite3", [`${app.home.dataDir}/workspace.sqlite3`, ".dump"], { encoding: "utf8" });
      for (const p of planned) assert.equal(database.includes(p.key), false, `the database never holds ${p.key}`);

      // The language model answers the one-line check.
      await cardAction(session, "E2E 语言模型", "测试连接");
      await waitForText(session, "模型连接验证成功");
      const chat = service.requests.find((r) => r.path === "/v1/chat/completions");
      assert.equal(chat.authorization, "Bearer sk-e2e-llm");
      assert.deepEqual(chat.json.messages.at(-1), { role: "user", content: "Reply OK." });

      // The recognition test uploads a chosen file and shows the transcript.
      await cardAction(session, "E2E 语音识别", "测试连接");
      await eventually(
        () =>
          session.evaluate(
            `const input = document.querySelector('[role="dialog"] input[type="file"]');
             if (!input) return false;
             const wav = new Uint8Array(44 + 3200);
             new TextEncoder().encodeInto("RIFF", wav);
             const transfer = new DataTransfer();
             transfer.items.add(new File([wav], "clip.wav", { type: "audio/wav" }));
             input.files = transfer.files;
             input.dispatchEvent(new Event("change", { bubbles: true }));
             return true;`,
          ),
        { what: "the file field" },
      );
      await click(session, "上传并转写");
      await eventually(
        () => session.evaluate(`return document.querySelector('[role="dialog"] [role="status"]')?.textContent === "今天的分享到此结束。"`),
        { what: "the transcript" },
      );
      const upload = service.requests.find((r) => r.path === "/v1/audio/transcriptions");
      assert.equal(upload.authorization, "Bearer sk-e2e-asr");
      assert.match(upload.type, /^multipart\/form-data/);
      await click(session, "关闭");

      // The synthesis test plays the fixed sentence with the connection's default voice.
      await cardAction(session, "E2E 语音合成", "测试并试听");
      await click(session, "播放试听");
      await eventually(async () => (await text(session)).includes("首次播放"), { timeoutMs: 60000, what: "the preview playing" });
      const speech = service.requests.find((r) => r.path === "/v1/audio/speech");
      assert.equal(speech.authorization, "Bearer sk-e2e-tts");
      assert.deepEqual([speech.json.input, speech.json.voice], ["你好，这里是 Zemta。欢迎试听当前主播音色。", "alloy"]);
      await click(session, "关闭");

      for (const [use, kind] of [["讲稿生成", "LLM"], ["语音识别", "ASR"], ["语音合成", "TTS"]]) await choose(session, use, ids[kind]);
      const bound = await eventually(
        () => {
          const b = storedWorkspace(app).bindings;
          return b.tts === ids.TTS && b.asr === ids.ASR && b.script === ids.LLM && b;
        },
        { what: "the stored bindings" },
      );
      assert.equal(bound.qa, "llm");
    } finally {
      await app.stop();
      await service.close();
    }
  });
});

describe("replay and Feishu settings in the real program", () => {
  test("the seeded session replays its pages, transcript and events", async () => {
    const app = await launch({ binary: APP_BINARY });
    const { session } = app;
    try {
      await openLibrary(app);
      await openReplay(session);
      await waitForText(session, "第 1 / 9 页");
      await eventually(
        () => session.evaluate(`const m = document.querySelector('.event-markers button[aria-label="1:30 观众提问"]'); m?.click(); return Boolean(m);`),
        { what: "the question marker" },
      );
      await waitForText(session, "第 5 / 9 页");
      await session.evaluate(`document.querySelector('button[aria-label="下一个事件"]').click(); return true;`);
      await waitForText(session, "主播回答");
      await choose(session, "回放速度", "2");
      await session.evaluate(`document.querySelector('button[aria-label="播放回放"]').click(); return true;`);
      await eventually(
        () => session.evaluate(`return Number(document.querySelector('[role="slider"]').getAttribute("aria-valuenow")) >= 100`),
        { what: "the clock running at 2.0 ×" },
      );
      await session.evaluate(`document.querySelector('button[aria-label="暂停回放"]').click(); return true;`);
      await click(session, "返回演讲记录");
      await waitForText(session, "查看回放");
    } finally {
      await app.stop();
    }
  });

  test("a session recorded by a live talk replays with its own deck and events", async () => {
    const service = await startVoiceService({ firstDelayMs: 50 });
    const app = await launch({ binary: APP_BINARY });
    const { session } = app;
    try {
      await setUp(app, service.url, "mp3");
      await startTalk(app);
      const record = await eventually(() => storedWorkspace(app).sessions.find((s) => s.mode === "本机主讲"), {
        timeoutMs: 90000,
        what: "the stored session",
      });
      await session.evaluate(`setTimeout(() => location.reload(), 0); return true;`);
      await openLibrary(app);
      await openReplay(session);
      await waitForText(session, "本机主讲");
      await waitForText(session, `第 1 / ${deck.length} 页`);
      const shown = await session.evaluate(
        `return [...document.querySelectorAll(".timeline-list .timeline-event b")].map((b) => b.textContent)`,
      );
      assert.deepEqual(shown, record.events.map((e) => e.title));
      const last = record.events.at(-1);
      await session.evaluate(`document.querySelector('button[aria-label="下一个事件"]').click(); return true;`);
      for (let i = 1; i < record.events.length; i++)
        await session.evaluate(`document.querySelector('button[aria-label="下一个事件"]').click(); return true;`);
      await waitForText(session, `第 ${last.page + 1} / ${deck.length} 页`);
      assert.match(await text(session), new RegExp(deck[last.page].title));
    } finally {
      await app.stop();
      await service.close();
    }
  });

  // The program's check goes to the Feishu open platform's own hosts, which it never overrides,
  // so here (no network) the page's failure path is what the program itself can run.
  test("the Feishu secret goes to the keyring and an unreachable platform is reported", async () => {
    const app = await launch({ binary: APP_BINARY });
    const { session } = app;
    try {
      const [, message] = await saveFeishu(app, "  cli_e2e ", "feishu-secret-e2e");
      assert.notEqual(message, "凭据有效，群消息所需权限已生效。");
      assert.notEqual(message, "飞书应用权限不齐全");
      assert.doesNotMatch(message, /^Error: /);
      assert.equal(keyringSecret("feishu"), "feishu-secret-e2e");
      assert.equal(await hasCredential(session, "feishu"), true);
      const stored = await eventually(() => storedWorkspace(app).feishu, { what: "the stored Feishu record" });
      assert.deepEqual(stored, { appId: "cli_e2e", demoCredential: false, transport: "long-connection" });
      assert.equal(JSON.stringify(storedWorkspace(app)).includes("feishu-secret-e2e"), false);
      assert.match(await text(session), /已保存配置/);
    } finally {
      await app.stop();
    }
  });

  // The test build's check asks the loopback token service instead: the secret from the
  // keyring goes with the trimmed App ID, a missing permission is listed and its page opened,
  // and once granted, "重新检查" finds the credentials valid.
  test("the Feishu check lists a missing permission, opens its page and passes once granted", async () => {
    assert.ok(process.env.ZEMTA_FEISHU_E2E_BINARY, "ZEMTA_FEISHU_E2E_BINARY is not set");
    const service = await startFeishuTokenService();
    const { home, lines } = homeWithHandler();
    home.env.ZEMTA_E2E_FEISHU_ACCOUNTS = service.origin;
    const app = await launch({ binary: process.env.ZEMTA_FEISHU_E2E_BINARY, home });
    const { session } = app;
    try {
      assert.deepEqual(await saveFeishu(app, " cli_e2e_ok ", "feishu-secret-ok"), ["配置已保存。", "飞书应用权限不齐全"]);
      assert.deepEqual(
        service.requests.map((r) => [r.method, r.path, r.body]),
        [["POST", "/oauth/v3/token", { client_id: "cli_e2e_ok", client_secret: "feishu-secret-ok", grant_type: "client_credentials" }]],
      );
      assert.equal(keyringSecret("feishu"), "feishu-secret-ok");

      const dialog = await eventually(
        () =>
          session.evaluate(
            `const d = document.querySelector('[role="dialog"]');
             return d && { title: d.querySelector("h2, h3")?.textContent, missing: d.querySelector(".notice")?.textContent };`,
          ),
        { what: "the permission dialog" },
      );
      assert.deepEqual(dialog, { title: "飞书应用权限不齐全", missing: "im:message.group_at_msg:readonly" });
      await click(session, "前往权限管理");
      await eventually(() => lines().length === 1, { what: "the permission page handed to the desktop" });
      assert.deepEqual(lines(), ["https://open.feishu.cn/app/cli_e2e_ok/auth"]);
      assert.equal(await session.evaluate(`return document.body.textContent.includes("无法打开浏览器")`), false);

      service.granted = "im:message.group_at_msg";
      await click(session, "重新检查");
      assert.deepEqual(await feishuLines(session), ["配置已保存。", "凭据有效，群消息所需权限已生效。"]);
      assert.equal(await session.evaluate(`return !document.querySelector('[role="dialog"]')`), true);
      assert.equal(service.requests.length, 2);
      assert.deepEqual(storedWorkspace(app).feishu, { appId: "cli_e2e_ok", demoCredential: false, transport: "long-connection" });
    } finally {
      await app.stop();
      await service.close();
    }
  });
});
