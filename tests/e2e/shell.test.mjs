// The shell as the page sees it, on a small test page: the page policy, the call transport,
// binary arguments and answers, events, channels, the grant and the opener.

import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { FIXTURE_BINARY, launch, makeHome } from "./lib/harness.mjs";

describe("a page in the main window", () => {
  let app;
  let server;
  let serverHits = 0;
  before(async () => {
    // A loopback server that would answer any page (permissive CORS): only the policy stops it.
    server = createServer((req, res) => {
      serverHits++;
      res.writeHead(200, { "Access-Control-Allow-Origin": "*" });
      res.end("reached");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    app = await launch({ binary: FIXTURE_BINARY });
  });
  after(async () => {
    await app?.stop();
    server?.close();
  });

  test("runs inside the shell in a secure context, with its module script", async () => {
    const facts = await app.session.evaluate(`return {
      started: document.documentElement.dataset.started,
      marker: typeof window.__shellIpc,
      secure: window.isSecureContext,
      uuid: /^[0-9a-f-]{36}$/.test(crypto.randomUUID()),
      origin: location.origin,
      // Web Audio may start without a user gesture.
      audio: await (async () => {
        const context = new AudioContext();
        for (let i = 0; i < 50 && context.state !== "running"; i++) await new Promise((r) => setTimeout(r, 100));
        return context.state;
      })(),
    }`);
    assert.deepEqual(facts, {
      started: "yes",
      marker: "object",
      secure: true,
      uuid: true,
      origin: "shell://localhost",
      audio: "running",
    });
  });

  test("the policy blocks inline scripts and connections to other origins", async () => {
    const { port } = server.address();
    const result = await app.session.evaluate(
      `const violations = [];
       document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
       window.__inlineRan = false;
       const s = document.createElement("script");
       s.textContent = "window.__inlineRan = true";
       document.head.append(s);
       let fetched;
       try { await fetch("http://127.0.0.1:" + arguments[0] + "/"); fetched = "reached"; }
       catch (e) { fetched = "blocked"; }
       await new Promise((r) => setTimeout(r, 200));
       return { inlineRan: window.__inlineRan, fetched, violations: [...new Set(violations)].sort() };`,
      port,
    );
    assert.equal(result.inlineRan, false);
    assert.equal(result.fetched, "blocked");
    assert.deepEqual(result.violations, ["connect-src", "script-src-elem"]);
    assert.equal(serverHits, 0);
  });

  test("commands: unknown names, raw bodies and JSON answers", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        unknown: await settle(ipc.invoke("Get_presentation", {})),
        raw: await settle(ipc.invoke("save_pdf", new Uint8Array([37, 80, 68, 70]))),
        json: await settle(ipc.invoke("get_presentation", {})),
      };`);
    assert.match(r.unknown.err, /Get_presentation/);
    assert.match(r.raw.err, /raw binary body/);
    assert.deepEqual(r.json, { ok: null });
  });

  test("byte lists travel in binary or as JSON arrays; binary answers arrive as bytes", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const bytes = new Uint8Array(3 * 1024 * 1024);
      bytes.set(new TextEncoder().encode("%PDF-1.7\\n"));
      for (let i = 10; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
      await ipc.invoke("save_pdf", { id: "binary", bytes });
      const back = new Uint8Array(await ipc.invoke("load_pdf", { id: "binary" }));
      const same = back.length === bytes.length && back.every((b, i) => b === bytes[i]);
      const small = Array.from(new TextEncoder().encode("%PDF-1.4 small"));
      await ipc.invoke("save_pdf", { id: "array", bytes: small });
      const answer = await ipc.invoke("load_pdf", { id: "array" });
      return { same, isBuffer: answer instanceof ArrayBuffer, text: new TextDecoder().decode(answer) };`);
    assert.deepEqual(r, { same: true, isBuffer: true, text: "%PDF-1.4 small" });
  });

  test("events reach the pages that listen, until they stop", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const got = [];
      const id = ipc.addListener("ping", (e) => got.push(e.payload));
      await ipc.op("event.listen", { event: "ping", id });
      await ipc.op("event.emit", { event: "ping", payload: { n: 1 } });
      await ipc.op("event.emit", { event: "ping", payload: { n: 2 } });
      await new Promise((r) => setTimeout(r, 300));
      ipc.removeListener("ping", id);
      await ipc.op("event.unlisten", { event: "ping", id });
      await ipc.op("event.emit", { event: "ping", payload: { n: 3 } });
      await new Promise((r) => setTimeout(r, 300));
      return got;`);
    assert.deepEqual(r, [{ n: 1 }, { n: 2 }]);
  });

  test("a speech job's channel delivers its one closing message to the page", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const messages = [];
      const id = ipc.registerChannel((m) => messages.push(m));
      const answer = await ipc.invoke("start_speech", { connectionId: "missing",
        requestId: crypto.randomUUID(), text: "hi", voice: "alloy", events: { __shellChannel: id } });
      for (let i = 0; i < 100 && messages.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      await new Promise((r) => setTimeout(r, 300));
      return { answer, messages };`);
    // No connection is saved in a new workspace: the job ends with one "error" message.
    assert.equal(r.answer, null);
    assert.equal(r.messages.length, 1);
    assert.equal(r.messages[0].kind, "error");
    assert.equal(typeof r.messages[0].message, "string");
  });

  test("shell operations outside the grant and the opener's scope are refused", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        name: await settle(ipc.op("app.name", {})),
        version: await settle(ipc.op("app.version", {})),
        outside: await settle(ipc.op("opener.open_path", { path: "/etc" })),
        file: await settle(ipc.op("opener.open_url", { url: "file:///etc/passwd" })),
        scheme: await settle(ipc.op("opener.open_url", { url: "shell://localhost/index.html" })),
        path: await settle(ipc.op("opener.open_url", { url: "/etc/passwd" })),
      };`);
    assert.deepEqual(r.name, { ok: "Zemta" });
    assert.deepEqual(r.version, { ok: "0.2.0" });
    assert.match(r.outside.err, /not allowed/);
    for (const key of ["file", "scheme", "path"]) assert.match(r[key].err, /not allowed/, key);
  });

  test("a window with another label is granted none of the shell's operations", async () => {
    const main = await app.session.windowHandle();
    const created = await app.session.command("POST", "/window/new", { type: "window" });
    try {
      await app.session.switchToWindow(created.handle);
      const r = await app.session.evaluate(`
        for (let i = 0; i < 100 && !window.__shellIpc; i++) await new Promise((r) => setTimeout(r, 50));
        return await window.__shellIpc.op("app.name", {}).then((v) => ({ ok: v }), (e) => ({ err: e }));`);
      assert.match(r.err, /not allowed/);
    } finally {
      await app.session.command("DELETE", "/window");
      await app.session.switchToWindow(main);
    }
  });
});

test("localStorage persists under the data folder across starts", async () => {
  const home = makeHome();
  const keep = { ...home, dispose: () => {} };
  try {
    const first = await launch({ binary: FIXTURE_BINARY, home: keep });
    await first.session.execute(`localStorage.setItem("kept", "yes")`);
    await first.stop();
    const storage = readdirSync(join(home.dataDir, "webview"), { recursive: true });
    assert.ok(storage.some((f) => /localstorage/i.test(f)), storage.join(", "));
    const second = await launch({ binary: FIXTURE_BINARY, home: keep });
    try {
      assert.equal(await second.session.execute(`return localStorage.getItem("kept")`), "yes");
    } finally {
      await second.stop();
    }
  } finally {
    home.dispose();
  }
});
