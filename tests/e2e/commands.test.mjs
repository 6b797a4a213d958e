// The command layer through the real transport: what the audience window may and may not do,
// the payload event, and PDF bytes in and out of both windows.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { FIXTURE_BINARY, eventually, launch } from "./lib/harness.mjs";

const MAIN_ONLY = "此操作只允许在主窗口执行";

// Runs in the page: settles a call into {ok} or {err}, binary answers as plain byte arrays.
const SETTLE = `
  const settle = (p) => p.then(
    (v) => ({ ok: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),
    (e) => ({ err: e }));`;

// A small PDF carrying every byte value once.
const PDF = [...Buffer.from("%PDF-1.7\n"), ...Array.from({ length: 256 }, (_, i) => i)];

test("commands from the main and the audience window", async () => {
  const app = await launch({ binary: FIXTURE_BINARY });
  const s = app.session;
  try {
    const main = await s.windowHandle();
    const saved = await s.evaluate(`${SETTLE}
      const ipc = window.__shellIpc;
      const pdf = new Uint8Array(${JSON.stringify(PDF)});
      return {
        blob: await settle(ipc.invoke("save_pdf", { id: "deck-blob", bytes: pdf })),
        list: await settle(ipc.invoke("save_pdf", { id: "deck-list", bytes: Array.from(pdf) })),
        html: await settle(ipc.invoke("save_pdf", { id: "deck-blob", bytes: [60, 104, 116] })),
        back: await settle(ipc.invoke("load_pdf", { id: "deck-blob" })),
        payload: await settle(ipc.invoke("update_presentation",
          { payload: { title: "讲稿", page: 1, pdfAssetId: "deck-blob", slide: { z: 0, a: 1 } } })),
        open: await settle(ipc.invoke("open_presentation", {})),
      };`);
    assert.deepEqual(saved.blob, { ok: null });
    assert.deepEqual(saved.list, { ok: null });
    assert.deepEqual(saved.html, { err: "PDF 无效或超过 100 MB" });
    assert.deepEqual(saved.back, { ok: PDF });
    assert.deepEqual(saved.payload, { ok: null });
    assert.deepEqual(saved.open, { ok: null });
    assert.deepEqual([...readFileSync(join(app.home.dataDir, "pdf", "deck-list.pdf"))], PDF);

    const handles = await eventually(async () => {
      const list = await s.windowHandles();
      return list.length === 2 && list;
    }, { what: "the audience window" });
    const audience = handles.find((h) => h !== main);
    await s.switchToWindow(audience);
    await eventually(() => s.execute(`return !!window.__shellIpc`), { what: "the audience page" });

    const seen = await s.evaluate(`${SETTLE}
      const ipc = window.__shellIpc;
      window.__events = [];
      const id = ipc.addListener("presentation:update", (e) => window.__events.push(e.payload));
      await ipc.op("event.listen", { event: "presentation:update", id });
      return {
        get: await settle(ipc.invoke("get_presentation", {})),
        getText: JSON.stringify(await ipc.invoke("get_presentation", {})),
        pdf: await settle(ipc.invoke("load_pdf", { id: "deck-blob" })),
        save: await settle(ipc.invoke("save_workspace", { workspace: { stolen: true } })),
        load: await settle(ipc.invoke("load_workspace", {})),
        pdfSave: await settle(ipc.invoke("save_pdf", { id: "deck-blob", bytes: new Uint8Array([37]) })),
        undecodable: await settle(ipc.invoke("save_pdf", { id: 5, bytes: [] })),
        unknown: await settle(ipc.invoke("Get_presentation", {})),
      };`);
    assert.deepEqual(seen.get, {
      ok: { page: 1, pdfAssetId: "deck-blob", slide: { a: 1, z: 0 }, title: "讲稿" },
    });
    // Keys arrive sorted.
    assert.equal(seen.getText, `{"page":1,"pdfAssetId":"deck-blob","slide":{"a":1,"z":0},"title":"讲稿"}`);
    assert.deepEqual(seen.pdf, { ok: PDF });
    assert.deepEqual(seen.save, { err: MAIN_ONLY });
    assert.deepEqual(seen.load, { err: MAIN_ONLY });
    assert.deepEqual(seen.pdfSave, { err: MAIN_ONLY });
    assert.notEqual(seen.undecodable.err, MAIN_ONLY);
    assert.match(seen.undecodable.err, /`save_pdf`/);
    assert.match(seen.undecodable.err, /`id`/);
    assert.match(seen.unknown.err, /Get_presentation/);

    await s.switchToWindow(main);
    const after = await s.evaluate(`${SETTLE}
      const ipc = window.__shellIpc;
      return {
        load: await settle(ipc.invoke("load_workspace", {})),
        update: await settle(ipc.invoke("update_presentation", { payload: { b: [2], a: "中" } })),
      };`);
    // The refused save stored nothing.
    assert.deepEqual(after.load, { ok: null });
    assert.deepEqual(after.update, { ok: null });
    assert.ok(existsSync(join(app.home.dataDir, "workspace.sqlite3")));

    await s.switchToWindow(audience);
    const events = await eventually(
      () => s.execute(`return window.__events.length ? JSON.stringify(window.__events) : null`),
      { what: "the payload event in the audience window" },
    );
    assert.equal(events, `[{"a":"中","b":[2]}]`);
  } finally {
    await app.stop();
  }
});
