// Call bodies as the shell reads them: binary bodies cut short anywhere are refused, several
// binary arguments in one call and big binary answers each arrive whole, and plain documents
// travel as JSON.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { FIXTURE_BINARY, launch } from "./lib/harness.mjs";

describe("call bodies", () => {
  let app;
  before(async () => {
    app = await launch({ binary: FIXTURE_BINARY });
  });
  after(async () => {
    await app?.stop();
  });

  test("a binary body cut short is refused wherever it ends", async () => {
    const r = await app.session.evaluate(`
      // u32 JSON length, u32 blob count, u64 per blob, the JSON, then the blobs.
      const body = (jsonLength, lengths, payload) => {
        const head = new DataView(new ArrayBuffer(8 + 8 * lengths.length));
        head.setUint32(0, jsonLength, true);
        head.setUint32(4, lengths.length, true);
        lengths.forEach((n, i) => head.setBigUint64(8 + 8 * i, BigInt(n), true));
        const tail = new TextEncoder().encode(payload);
        const out = new Uint8Array(head.byteLength + tail.length);
        out.set(new Uint8Array(head.buffer), 0);
        out.set(tail, head.byteLength);
        return out;
      };
      const json = '{"id":"cut","bytes":{"__shellBlob":0}}';
      const one = (length) => "one&length=" + length + "&args=" + encodeURIComponent('{"id":"cut","bytes":{"__shellBlob":0}}');
      const pdf = new TextEncoder().encode("%PDF");
      const cases = {
        head: ["bin", new Uint8Array([1, 2, 3])],
        count: ["bin", body(json.length, [4, 4, 4, 4, 4, 4], "").slice(0, 24)],
        json: ["bin", body(json.length + 50, [4], json)],
        blob: ["bin", body(json.length, [4096], json + "%PDF")],
        hugeBlob: ["bin", body(json.length, [2 ** 50], json + "%PDF")],
        oneShort: [one(5), pdf],
        oneHuge: [one(2 ** 50), pdf],
        oneNoLength: [one(""), pdf],
        oneBadLength: [one("4x"), pdf],
      };
      const out = {};
      for (const [name, [kind, b]] of Object.entries(cases)) {
        const res = await fetch("shell-ipc://localhost/cmd/save_pdf?body=" + kind, { method: "POST", body: b });
        out[name] = res.status + " " + await res.text();
      }
      return out;`);
    for (const [name, text] of Object.entries(r)) {
      assert.equal(text, "400 command save_pdf: truncated call body", name);
    }
  });

  test("every binary argument of a call arrives whole and in its place", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const pdf = (n, seed) => {
        const b = new Uint8Array(n);
        b.set(new TextEncoder().encode("%PDF-1.7\\n"));
        for (let i = 10; i < n; i++) b[i] = (i * seed) & 255;
        return b;
      };
      const first = pdf(13 * 1024 * 1024 + 3, 7), second = pdf(70001, 13);
      await ipc.invoke("save_pdf", { id: "second", unused: first, bytes: second.subarray(0) });
      const back = new Uint8Array(await ipc.invoke("load_pdf", { id: "second" }));
      const same = back.length === second.length && back.every((b, i) => b === second[i]);
      // An answer big enough to arrive in several parts comes back whole.
      await ipc.invoke("save_pdf", { id: "first", bytes: first });
      const big = new Uint8Array(await ipc.invoke("load_pdf", { id: "first" }));
      const bigSame = big.length === first.length && big.every((b, i) => b === first[i]);
      // A view into a larger buffer sends just its own bytes.
      const padded = new Uint8Array(70021);
      padded.set(pdf(70001, 5), 10);
      const view = padded.subarray(10, 70011);
      await ipc.invoke("save_pdf", { id: "view", bytes: view });
      const viewBack = new Uint8Array(await ipc.invoke("load_pdf", { id: "view" }));
      const viewSame = viewBack.length === view.length && viewBack.every((b, i) => b === view[i]);
      // A plain document, and one whose binary part sits behind toJSON.
      const doc = { projects: [{ id: "p", data: { slides: [{ title: "介绍" }] } }], sessions: [] };
      await ipc.invoke("save_workspace", { workspace: doc });
      const loaded = await ipc.invoke("load_workspace", {});
      const wrapped = { toJSON: () => ({ id: "wrapped", bytes: pdf(100, 3) }) };
      await ipc.invoke("save_pdf", wrapped);
      const wrappedBack = new Uint8Array(await ipc.invoke("load_pdf", { id: "wrapped" }));
      return { same, bigSame, viewSame, loaded, wrapped: wrappedBack.length };`);
    assert.deepEqual(r, {
      same: true,
      bigSame: true,
      viewSame: true,
      loaded: { projects: [{ id: "p", data: { slides: [{ title: "介绍" }] } }], sessions: [] },
      wrapped: 100,
    });
  });
});
