// What a page cannot do, in either window: the audience window is refused every guarded command
// and changes nothing stored, neither window reaches the network, and neither calls a shell
// operation outside its grant.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { FIXTURE_BINARY, IDENTIFIER, eventually, launch } from "./lib/harness.mjs";

const MAIN_ONLY = "此操作只允许在主窗口执行";
const KEY = "sk-e2e-sandbox";

const SETTLE = `const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));`;

// Every attempt a page can make to reach a server: the page policy must stop each before a
// connection is opened. Resolves once each has failed or run out of time.
const REACH = `
  const base = "127.0.0.1:" + arguments[0];
  const tries = {
    fetch: () => fetch("http://" + base + "/fetch").then(() => "reached", () => "blocked"),
    xhr: () => new Promise((r) => {
      const x = new XMLHttpRequest();
      x.onload = () => r("reached");
      x.onerror = () => r("blocked");
      try { x.open("GET", "http://" + base + "/xhr"); x.send(); } catch { r("blocked"); }
    }),
    websocket: () => new Promise((r) => {
      try {
        const ws = new WebSocket("ws://" + base + "/ws");
        ws.onopen = () => r("reached");
        ws.onerror = ws.onclose = () => r("blocked");
      } catch { r("blocked"); }
    }),
    image: () => new Promise((r) => {
      const img = new Image();
      img.onload = () => r("reached");
      img.onerror = () => r("blocked");
      img.src = "http://" + base + "/image.png";
    }),
  };
  const out = {};
  for (const [name, run] of Object.entries(tries)) {
    out[name] = await Promise.race([run(), new Promise((r) => setTimeout(() => r("timed out"), 5000))]);
  }
  return out;`;

describe("the two windows' sandbox", () => {
  let app;
  let server;
  let main;
  let audience;
  const seen = [];
  const connections = () => seen.length;

  before(async () => {
    // Answers anything (permissive CORS, a PNG for images); counts every connection, upgrades too.
    server = createServer((req, res) => {
      seen.push(req.url);
      res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "image/png" });
      res.end(Buffer.from("89504e470d0a1a0a", "hex"));
    });
    server.on("connection", () => seen.push("connection"));
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    app = await launch({ binary: FIXTURE_BINARY });
    const s = app.session;
    main = await s.windowHandle();
    const url = `http://127.0.0.1:${server.address().port}/v1`;
    await s.evaluate(`
      const ipc = window.__shellIpc;
      await ipc.invoke("save_workspace", { workspace: { connections: [{ id: "tts", url: ${JSON.stringify(url)},
        model: "tts-stream", type: "TTS", protocol: "chat-audio-output", voice: "alloy" }] } });
      await ipc.invoke("save_credential", { id: "tts", secret: ${JSON.stringify(KEY)} });
      await ipc.invoke("save_pdf", { id: "deck", bytes: new TextEncoder().encode("%PDF-1.7 kept") });
      await ipc.invoke("update_presentation", { payload: { page: 1, title: "kept" } });
      await ipc.invoke("open_presentation", {});
      return true;`);
    const handles = await eventually(async () => {
      const list = await s.windowHandles();
      return list.length === 2 && list;
    }, { what: "the audience window" });
    audience = handles.find((h) => h !== main);
    await s.switchToWindow(audience);
    await eventually(() => s.execute(`return !!window.__shellIpc`), { what: "the audience page" });
    await s.switchToWindow(main);
  });
  after(async () => {
    await app?.stop();
    server?.close();
  });

  test("the audience window is refused every guarded command and changes nothing", async () => {
    const s = app.session;
    await s.switchToWindow(audience);
    const refused = await s.evaluate(`${SETTLE}
      const ipc = window.__shellIpc;
      const events = { __shellChannel: ipc.registerChannel(() => {}) };
      const requestId = crypto.randomUUID();
      const calls = {
        complete_text: { connectionId: "tts", messages: [{ role: "user", content: "hi" }] },
        start_speech: { connectionId: "tts", requestId, text: "hi", voice: "alloy", events },
        cancel_speech: { requestId },
        transcribe_audio: { connectionId: "tts", format: "wav", audio: "UklGRg==" },
        test_feishu_credentials: { appId: "cli_a1" },
        load_workspace: {},
        save_workspace: { workspace: { stolen: true } },
        save_pdf: { id: "deck", bytes: new TextEncoder().encode("%PDF-1.7 replaced") },
        save_credential: { id: "tts", secret: "sk-e2e-audience" },
        has_credential: { id: "tts" },
        open_presentation: {},
        update_presentation: { payload: { page: 9, title: "stolen" } },
      };
      const out = {};
      for (const [name, args] of Object.entries(calls)) out[name] = await settle(ipc.invoke(name, args));
      return out;`);
    for (const [name, answer] of Object.entries(refused)) assert.deepEqual(answer, { err: MAIN_ONLY }, name);

    const shown = await s.evaluate(`return await window.__shellIpc.invoke("get_presentation", {})`);
    assert.deepEqual(shown, { page: 1, title: "kept" });
    await s.switchToWindow(main);
    const stored = await s.evaluate(`
      const ipc = window.__shellIpc;
      return {
        workspace: await ipc.invoke("load_workspace", {}),
        pdf: new TextDecoder().decode(await ipc.invoke("load_pdf", { id: "deck" })),
      };`);
    assert.deepEqual(Object.keys(stored.workspace), ["connections"]);
    assert.equal(stored.pdf, "%PDF-1.7 kept");
    assert.equal(readFileSync(join(app.home.dataDir, "pdf", "deck.pdf"), "utf8"), "%PDF-1.7 kept");
    const secret = execFileSync("secret-tool", ["lookup", "service", IDENTIFIER, "account", "tts"], { encoding: "utf8" });
    assert.equal(secret, KEY);
    assert.equal((await s.windowHandles()).length, 2);
    // Neither the refused completion nor the refused speech job reached the service.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(seen, []);
  });

  for (const which of ["main", "audience"]) {
    test(`the ${which} window reaches no server and no shell operation outside its grant`, async () => {
      const s = app.session;
      await s.switchToWindow(which === "main" ? main : audience);
      const before = connections();
      const reached = await s.evaluate(REACH, server.address().port);
      assert.deepEqual(reached, { fetch: "blocked", xhr: "blocked", websocket: "blocked", image: "blocked" });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(connections(), before, `the server saw: ${seen.slice(before).join(", ")}`);

      const ops = await s.evaluate(`${SETTLE}
        const ipc = window.__shellIpc;
        return {
          granted: await settle(ipc.op("app.name", {})),
          ungranted: await settle(ipc.op("opener.open_path", { path: "/etc" })),
          unknown: await settle(ipc.op("fs.read_file", { path: "/etc/passwd" })),
          file: await settle(ipc.op("opener.open_url", { url: "file:///etc/passwd" })),
        };`);
      assert.deepEqual(ops.granted, { ok: "Zemta" });
      for (const key of ["ungranted", "unknown", "file"]) assert.match(ops[key].err, /not allowed/, key);
    });
  }
});
