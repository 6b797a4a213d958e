// Call bodies as the shell reads them: binary bodies cut short anywhere are refused, several
// binary arguments in one call and big binary answers each arrive whole, plain documents travel
// as JSON, and a body too long for one request (a long JSON text, a big binary argument, a file
// the engine copies) goes ahead under a token and arrives whole, once, or not at all.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { FIXTURE_BINARY, eventually, launch, makeHome, programPid } from "./lib/harness.mjs";

// The engine's helper that writes downloads, of the program `pid`.
function networkProcess(pid) {
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${child}/comm`, "utf8").trim().startsWith("WebKitNetworkPr")) return Number(child);
      } catch {
        // already gone
      }
    }
  }
  return undefined;
}

// The sizes of the files staged in `dir` (or under its entry `only`), whether a staged entry is
// the file or holds it.
function stagedSizes(dir, only) {
  const sizes = [];
  for (const name of readdirSync(dir).filter((n) => n.startsWith(".staged-") && (!only || n === only))) {
    try {
      const path = join(dir, name);
      if (!statSync(path).isDirectory()) sizes.push(statSync(path).size);
      else for (const inner of readdirSync(path)) sizes.push(statSync(join(path, inner)).size);
    } catch {
      // gone meanwhile
    }
  }
  return sizes;
}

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

  test("a long JSON text leaves in pieces and arrives whole, surrogate pairs included", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const urls = [];
      const fetch = window.fetch;
      window.fetch = function (input, init) {
        urls.push(String(input));
        return fetch.call(this, input, init);
      };
      const head = '{"workspace":{"projects":[],"sessions":[],"long":"';
      // The first piece holds 2^14 units and the next ones 2^18 each: a pair across the end of
      // the first piece and of its text, one across the end of the second piece inside a text
      // longer than a piece, then many short texts.
      const first = "a".repeat((1 << 14) - 1 - head.length) + "\\ud83d";
      const second = "\\ude00" + "b".repeat((1 << 18) - 1) + "😀" + "汉😀".repeat(100000);
      const rest = "c".repeat(100001) + "汉😀".repeat(100000);
      const long = first + second + rest;
      const texts = [head, first, second, ...rest.match(/.{1,7}/gsu), '"}}'];
      let answer;
      try {
        answer = await ipc.invokeJson("save_workspace", texts);
      } finally {
        window.fetch = fetch;
      }
      const loaded = await ipc.invoke("load_workspace", {});
      const parts = urls.slice(0, -1).map((u) => {
        const m = /^shell-ipc:\\/\\/localhost\\/part\\/(\\d+)\\?offset=(\\d+)&length=(\\d+)(?:&total=(\\d+))?$/.exec(u);
        return m ? { token: m[1], offset: Number(m[2]), length: Number(m[3]), total: m[4] ? Number(m[4]) : null } : u;
      });
      return { answer, same: loaded.long === long, bytes: new TextEncoder().encode(texts.join("")).length, parts, call: urls.at(-1) };`);
    assert.equal(r.answer, null);
    assert.equal(r.same, true);
    assert.ok(r.parts.length > 2, `${r.parts.length} parts`);
    // The parts follow one another in bytes, under one token; the last says how many in all.
    let end = 0;
    for (const [i, part] of r.parts.entries()) {
      assert.equal(typeof part, "object", String(part));
      assert.equal(part.token, r.parts[0].token);
      assert.equal(part.offset, end, `part ${i}`);
      assert.equal(part.total, i === r.parts.length - 1 ? r.bytes : null, `part ${i}`);
      end += part.length;
    }
    assert.equal(end, r.bytes);
    assert.ok(r.parts[0].length <= 3 * (1 << 14), `first part of ${r.parts[0].length} bytes`);
    assert.equal(r.call, `shell-ipc://localhost/cmd/save_workspace?body=json&token=${r.parts[0].token}`);
  });

  test("a text the page can send at once goes whole in its call, from the caller's task", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const head = '{"workspace":{"projects":[],"sessions":[],"long":"';
      // Past the first piece; a workspace of 100 KiB; one of 1 MiB, in many texts, with pairs.
      const cases = {
        pastFirstPiece: ["a".repeat(1 << 14)],
        kib100: ["汉字".repeat(17100)],
        mib1: ("汉😀b".repeat(90000) + "汉".repeat(110000)).match(/.{1,5000}/gsu),
      };
      const out = {};
      const realFetch = window.fetch;
      for (const [name, body] of Object.entries(cases)) {
        const texts = [head, ...body, '"}}'];
        const urls = [];
        window.fetch = function (input, init) {
          urls.push(String(input));
          return realFetch.call(this, input, init);
        };
        let answer, issued;
        try {
          const call = ipc.invokeJson("save_workspace", texts);
          issued = urls.length;
          answer = await call;
        } finally {
          window.fetch = realFetch;
        }
        const loaded = await ipc.invoke("load_workspace", {});
        out[name] = { answer, issued, urls, same: loaded.long === body.join(""),
          bytes: new TextEncoder().encode(texts.join("")).length };
      }
      return out;`);
    assert.ok(r.kib100.bytes > 100 * 1024 && r.mib1.bytes > 1024 * 1024, `${r.kib100.bytes}, ${r.mib1.bytes} bytes`);
    for (const [name, { bytes, ...wire }] of Object.entries(r)) {
      assert.deepEqual(wire, { answer: null, issued: 1, urls: ["shell-ipc://localhost/cmd/save_workspace?body=json"], same: true }, name);
    }
  });

  test("a body sent ahead is taken whole in any order, once; a refused part drops it", async () => {
    const r = await app.session.evaluate(`
      const endpoint = "shell-ipc://localhost/";
      const bytes = (n) => { const b = new Uint8Array(n); b.set(new TextEncoder().encode("%PDF-").subarray(0, n)); return b; };
      const part = async (token, query, body = bytes(Number(/length=(\\d+)/.exec(query)?.[1] ?? 0))) => {
        const res = await fetch(endpoint + "part/" + token + "?" + query, { method: "POST", body });
        return res.status + " " + await res.text();
      };
      const pdf = async (token) => {
        const args = encodeURIComponent(JSON.stringify({ id: "parts", bytes: { __shellBlob: 0 } }));
        const res = await fetch(endpoint + "cmd/save_pdf?body=one&length=16&args=" + args + "&token=" + token, { method: "POST" });
        return res.status + " " + await res.text();
      };
      const out = {};
      // A text in three pieces, last first, its size stated by the middle one only.
      const text = new TextEncoder().encode('{"workspace":{"projects":[],"sessions":[],"order":"汉字"}}');
      const piece = (from, to, total) => part(900001, "offset=" + from + "&length=" + (to - from) + (total ? "&total=" + total : ""), text.subarray(from, to));
      out.anyOrder = [await piece(40, text.length), await piece(10, 40, text.length), await piece(0, 10)];
      const res = await fetch(endpoint + "cmd/save_workspace?body=json&token=900001", { method: "POST" });
      out.anyOrder.push(res.status + " " + await res.text());
      out.anyOrder.push((await window.__shellIpc.invoke("load_workspace", {})).order);
      const at = (offset, length, total = 16) => "offset=" + offset + "&length=" + length + (total ? "&total=" + total : "");
      out.whole = [await part(101, at(8, 8)), await part(101, at(0, 8)), await pdf(101), await pdf(101)];
      out.missing = [await part(102, at(0, 8)), await pdf(102)];
      out.twice = [await part(103, at(0, 8)), await part(103, at(0, 8)), await part(103, at(8, 8)), await pdf(103)];
      out.overlap = [await part(104, at(0, 8)), await part(104, at(4, 8)), await part(104, at(8, 8)), await pdf(104)];
      out.overrun = [await part(105, at(8, 9)), await pdf(105)];
      out.otherTotal = [await part(106, at(0, 8)), await part(106, at(8, 8, 24)), await pdf(106)];
      out.totalBelowParts = [await part(107, at(4, 12, 0)), await part(107, at(0, 4, 12)), await pdf(107)];
      out.noTotal = [await part(108, at(0, 8, 0)), await part(108, at(8, 8, 0)), await pdf(108)];
      out.short = [await part(109, at(0, 16), bytes(10)), await pdf(109)];
      out.long = [await part(110, at(0, 8), bytes(12)), await pdf(110)];
      out.tooBig = [await part(111, at(0, 8, 2 ** 40)), await pdf(111)];
      out.abandoned = [await part(112, at(0, 8)), await part(112, "abandon=1"), await part(112, at(8, 8)), await pdf(112)];
      // What a page holds staged at a time is bounded: a body of the whole share leaves room for
      // nothing else until it goes.
      out.share = [await part(113, at(0, 8, 2 ** 30)), await part(114, at(0, 8)), await part(113, "abandon=1"), await part(115, at(0, 8))];
      out.malformed = [await part(116, "offset=0"), await part(117, at(0, 0)), await part("x", at(0, 8)), await part(118, at(0, 8, "x"))];
      out.neverSent = [await pdf(119), await pdf("x")];
      return out;`);
    const ok = "200 null";
    const truncated = "400 command save_pdf: truncated call body";
    const refused = "400 malformed call body part";
    assert.deepEqual(r, {
      anyOrder: [ok, ok, ok, ok, "汉字"],
      whole: [ok, ok, ok, truncated],
      missing: [ok, truncated],
      twice: [ok, refused, refused, truncated],
      overlap: [ok, refused, refused, truncated],
      overrun: [refused, truncated],
      otherTotal: [ok, refused, truncated],
      totalBelowParts: [ok, refused, truncated],
      noTotal: [ok, ok, truncated],
      short: [refused, truncated],
      long: [refused, truncated],
      tooBig: [refused, truncated],
      abandoned: [ok, ok, refused, truncated],
      share: [ok, refused, ok, ok],
      malformed: [refused, refused, refused, refused],
      neverSent: [truncated, truncated],
    });
  });

  test("a part whose body falls short of its stated length is refused before its memory is taken", async () => {
    const pid = programPid(app.driverPid);
    const peak = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) * 1024;
    const gib = 2 ** 30;
    const cases = { inPlace: [120, `offset=0&length=${gib}&total=${gib}`], apart: [121, `offset=0&length=${gib}`] };
    for (const [name, [token, query]] of Object.entries(cases)) {
      // The peak starts again from what the process holds now.
      writeFileSync(`/proc/${pid}/clear_refs`, "5");
      const before = peak();
      const answer = await app.session.evaluate(`
        const res = await fetch("shell-ipc://localhost/part/${token}?${query}", { method: "POST", body: "%PDF-" });
        return res.status + " " + await res.text();`);
      assert.equal(answer, "400 malformed call body part", name);
      const grown = peak() - before;
      assert.ok(grown < gib / 4, `${name}: the peak grew by ${grown} bytes`);
    }
  });

  test("a body sent ahead goes with its page", async () => {
    const s = app.session;
    await s.evaluate(`
      const res = await fetch("shell-ipc://localhost/part/990001?offset=0&length=5&total=5", { method: "POST", body: "%PDF-" });
      if (!res.ok) throw await res.text();
      setTimeout(() => location.reload(), 0);
      return true;`);
    await eventually(() => s.execute(`return document.readyState === "complete" && !!window.__shellIpc`), { what: "the reloaded page" });
    const r = await s.evaluate(`
      const named = encodeURIComponent(JSON.stringify({ id: "gone", bytes: { __shellBlob: 0 } }));
      const res = await fetch("shell-ipc://localhost/cmd/save_pdf?body=one&length=5&args=" + named + "&token=990001", { method: "POST" });
      return res.status + " " + await res.text();`);
    assert.equal(r, "400 command save_pdf: truncated call body");
  });

  test("a big binary argument sent ahead in parts arrives whole, once", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const pdf = new Uint8Array(9 * 1024 * 1024 + 12345);
      pdf.set(new TextEncoder().encode("%PDF-1.7\\n"));
      for (let i = 10; i < pdf.length; i++) pdf[i] = (i * 31 + (i >> 12)) & 255;
      const seen = [];
      const realFetch = window.fetch;
      window.fetch = (url, init) => (seen.push(String(url).split("?")[0].replace(/[0-9]+$/, "")), realFetch(url, init));
      try {
        await ipc.invoke("save_pdf", { id: "staged", bytes: pdf });
      } finally {
        window.fetch = realFetch;
      }
      const back = new Uint8Array(await ipc.invoke("load_pdf", { id: "staged" }));
      const same = back.length === pdf.length && back.every((b, i) => b === pdf[i]);
      // The store's own checks still see the whole file.
      const notPdf = pdf.slice();
      notPdf[0] = 0x25 + 1;
      const refused = await ipc.invoke("save_pdf", { id: "staged-bad", bytes: notPdf }).then(() => "stored", (e) => e);
      return { same, seen: [...new Set(seen)], refused };`);
    assert.deepEqual(r, {
      same: true,
      seen: ["shell-ipc://localhost/part/", "shell-ipc://localhost/cmd/save_pdf"],
      refused: "PDF 无效或超过 100 MB",
    });
  });

  test("parts staged by the caller may come in any order and be handed on at once", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const whole = new Uint8Array(3 * 65536 + 5);
      whole.set(new TextEncoder().encode("%PDF-1.7"));
      for (let i = 8; i < whole.length; i++) whole[i] = (i * 13) & 255;
      const staged = ipc.stage(whole.length);
      for (const offset of [131072, 0, 196608, 65536]) {
        const part = whole.slice(offset, offset + 65536);
        staged.add(offset, part);
        // Its buffer goes elsewhere right away, as a slice handed to a worker would.
        new MessageChannel().port1.postMessage(part.buffer, [part.buffer]);
      }
      await ipc.invoke("save_pdf", { id: "by-parts", bytes: staged });
      const back = new Uint8Array(await ipc.invoke("load_pdf", { id: "by-parts" }));
      const same = back.length === whole.length && back.every((b, i) => b === whole[i]);
      // Taken once: a second call, or one after abandon(), finds no bytes.
      const again = await ipc.invoke("save_pdf", { id: "by-parts", bytes: staged }).then(() => "stored", (e) => e);
      const dropped = ipc.stage(8);
      dropped.add(0, whole.subarray(0, 8));
      await dropped.abandon();
      const afterAbandon = await ipc.invoke("save_pdf", { id: "dropped", bytes: dropped }).then(() => "stored", (e) => e);
      const mixed = ipc.stage(8);
      mixed.add(0, whole.subarray(0, 8));
      const withOther = await ipc.invoke("save_pdf", { id: "mixed", bytes: mixed, other: new Uint8Array(1) }).then(() => "stored", (e) => e);
      return { same, again: again !== "stored", afterAbandon: afterAbandon !== "stored", withOther };`);
    assert.deepEqual(r, {
      same: true,
      again: true,
      afterAbandon: true,
      withOther: "a staged argument must be the call's only binary one",
    });
  });

  test("a file staged as the engine's own copy arrives whole, once, and never crosses the page", async () => {
    const r = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const bytes = new Uint8Array(3 * 1024 * 1024 + 7);
      bytes.set(new TextEncoder().encode("%PDF-1.7\\n"));
      for (let i = 9; i < bytes.length; i++) bytes[i] = (i * 29 + (i >> 10)) & 255;
      const file = new Blob([bytes], { type: "application/pdf" });
      const seen = [];
      const realFetch = window.fetch;
      window.fetch = (url, init) => (seen.push(String(url).split("?")[0].replace(/[0-9]+$/, "") + (init?.body ? " with a body" : "")), realFetch(url, init));
      const staged = ipc.stageFile(file);
      try {
        await ipc.invoke("save_pdf", { id: "as-file", bytes: staged });
      } finally {
        window.fetch = realFetch;
      }
      const back = new Uint8Array(await ipc.invoke("load_pdf", { id: "as-file" }));
      const same = back.length === bytes.length && back.every((b, i) => b === bytes[i]);
      const again = await ipc.invoke("save_pdf", { id: "as-file-again", bytes: staged }).then(() => "stored", (e) => e);
      const notPdf = new Blob([new TextEncoder().encode("%PDX-1.7 not a pdf")]);
      const refused = await ipc.invoke("save_pdf", { id: "as-file-bad", bytes: ipc.stageFile(notPdf) }).then(() => "stored", (e) => e);
      const dropped = ipc.stageFile(file);
      await dropped.abandon();
      const afterAbandon = await ipc.invoke("save_pdf", { id: "as-file-dropped", bytes: dropped }).then(() => "stored", (e) => e);
      return { same, seen: [...new Set(seen)], again: again !== "stored", refused, afterAbandon: afterAbandon !== "stored" };`);
    assert.deepEqual(r, {
      same: true,
      // The shell hears of the file, then the call comes; the bytes go by neither.
      seen: ["shell-ipc://localhost/part/", "shell-ipc://localhost/cmd/save_pdf"],
      again: true,
      refused: "PDF 无效或超过 100 MB",
      afterAbandon: true,
    });
  });

  test("a staged download is taken only as the page announced it, in either order", async () => {
    const r = await app.session.evaluate(`
      const endpoint = "shell-ipc://localhost/";
      const pdf = (n) => { const b = new Uint8Array(n); b.set(new TextEncoder().encode("%PDF-")); return new Blob([b]); };
      const expect = async (token, total) => {
        const res = await fetch(endpoint + "part/" + token + "?file=1&total=" + total, { method: "POST" });
        return res.status + " " + await res.text();
      };
      const download = (token, total, href) => {
        const link = document.createElement("a");
        link.href = href;
        link.download = "shell-stage-" + token + "-" + total;
        link.click();
      };
      const call = async (token, id) => {
        const args = encodeURIComponent(JSON.stringify({ id, bytes: { __shellBlob: 0 } }));
        const res = await fetch(endpoint + "cmd/save_pdf?body=one&length=16&args=" + args + "&token=" + token, { method: "POST" });
        return res.status + " " + await res.text();
      };
      const settle = () => new Promise((resolve) => setTimeout(resolve, 500));
      const out = {};
      out.announcedFirst = [await expect(301, 16), download(301, 16, URL.createObjectURL(pdf(16))), await call(301, "f301")];
      download(302, 16, URL.createObjectURL(pdf(16)));
      await settle();
      out.downloadFirst = [await expect(302, 16), await call(302, "f302")];
      out.otherSize = [await expect(303, 16), download(303, 16, URL.createObjectURL(pdf(10))), await call(303, "f303")];
      out.otherTotal = [await expect(304, 16), download(304, 24, URL.createObjectURL(pdf(24))), await call(304, "f304")];
      download(305, 16, "shell://localhost/index.html");
      await settle();
      out.notABlob = [await call(305, "f305")];
      out.badWord = [await expect(306, 0), await expect(307, 2 ** 40)];
      // Let go of before its download started: the download is not taken when it does.
      await expect(308, 16);
      await fetch(endpoint + "part/308?abandon=1", { method: "POST" });
      download(308, 16, URL.createObjectURL(pdf(16)));
      await settle();
      out.dropped = [await call(308, "f308")];
      return out;`);
    const ok = "200 null";
    const truncated = "400 command save_pdf: truncated call body";
    assert.deepEqual(r, {
      announcedFirst: [ok, null, ok],
      downloadFirst: [ok, ok],
      otherSize: [ok, null, truncated],
      otherTotal: [ok, null, truncated],
      notABlob: [truncated],
      badWord: ["400 malformed call body part", "400 malformed call body part"],
      dropped: [truncated],
    });
  });

  test("a staged file waits in the store's folder as the owner's alone, and goes when let go of", async () => {
    const dir = join(app.home.dataDir, "pdf");
    // What the calls before staged goes as they end, a moment after their answers.
    await eventually(() => !readdirSync(dir).some((name) => name.startsWith(".staged-")), {
      what: "the files staged before to go",
    });
    await app.session.evaluate(`
      window.__waiting = window.__shellIpc.stageFile(new Blob([new TextEncoder().encode("%PDF-1.7 waits")]));
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return true;`);
    const waiting = readdirSync(dir).filter((name) => name.startsWith(".staged-"));
    assert.equal(waiting.length, 1, waiting.join(" "));
    // A folder of its own, the file the engine wrote in it.
    assert.equal(statSync(join(dir, waiting[0])).mode & 0o777, 0o700);
    const inside = readdirSync(join(dir, waiting[0]));
    assert.equal(inside.length, 1, inside.join(" "));
    assert.equal(statSync(join(dir, waiting[0], inside[0])).mode & 0o777, 0o600);
    await app.session.evaluate(`await window.__waiting.abandon(); return true;`);
    await eventually(() => !readdirSync(dir).includes(waiting[0]), { what: "the abandoned file to go" });
  });

  test("a staged file let go of while the engine writes it goes all the same", async () => {
    // Let go of at moments all through its download: the engine may write the file after the
    // shell removed it, its cancel coming too late.
    await app.session.evaluate(`
      const bytes = new Uint8Array(3 * 1024 * 1024);
      bytes.set(new TextEncoder().encode("%PDF-1.7\\n"));
      const file = new Blob([bytes]);
      for (let i = 0; i < 24; i++) {
        const staged = window.__shellIpc.stageFile(file);
        if (i % 2) await new Promise((resolve) => setTimeout(resolve, i));
        await staged.abandon();
      }
      return true;`);
    const dir = join(app.home.dataDir, "pdf");
    await eventually(() => !readdirSync(dir).some((name) => name.startsWith(".staged-")), {
      what: "every file let go of to go",
    });
  });

  test("staged arguments leave nothing in the store's folder but the PDFs stored", () => {
    // Each went to disk as it arrived; what was refused or let go of vanished with its call.
    const names = readdirSync(join(app.home.dataDir, "pdf"));
    for (const stored of ["staged.pdf", "by-parts.pdf", "as-file.pdf", "f301.pdf", "f302.pdf"])
      assert.ok(names.includes(stored), names.join(" "));
    assert.deepEqual(names.filter((name) => !name.endsWith(".pdf")), []);
  });
});

test("a start drops the staged downloads a run that ended abruptly left in the store's folder", async () => {
  const home = makeHome();
  const pdfDir = join(home.dataDir, "pdf");
  mkdirSync(pdfDir, { recursive: true });
  // A download's folder with what the engine wrote, and a file an older run staged.
  mkdirSync(join(pdfDir, ".staged-Ef34Gh"));
  writeFileSync(join(pdfDir, ".staged-Ef34Gh", "download"), "%PDF- half written");
  writeFileSync(join(pdfDir, ".staged-Ab12Cd"), "%PDF- half written");
  writeFileSync(join(pdfDir, "kept.pdf"), "%PDF-");
  const app = await launch({ binary: FIXTURE_BINARY, home });
  try {
    await eventually(() => readdirSync(pdfDir).length === 1, { what: "the leftovers to go" });
    assert.deepEqual(readdirSync(pdfDir), ["kept.pdf"]);
  } finally {
    await app.stop();
  }
});

test("a second copy's start leaves the staged files of a copy under way, and a staged file taken away is still stored", async () => {
  const home = makeHome();
  // Both copies share the HOME, so it is let go of once, after both.
  const shared = { ...home, dispose: () => {} };
  const pdfDir = join(home.dataDir, "pdf");
  const first = await launch({ binary: FIXTURE_BINARY, home: shared });
  let second;
  // Stages a deck of its own and waits until its file is whole; the call that stores it comes later.
  const stage = async (name, before = []) => {
    await first.session.evaluate(`
      const b = new Uint8Array(3 * 1024 * 1024 + 7);
      b.set(new TextEncoder().encode("%PDF-1.7\\n"));
      for (let i = 10; i < b.length; i++) b[i] = (i * 13 + (i >> 10)) & 255;
      window.__decks ??= {};
      window.__decks[${JSON.stringify(name)}] = { bytes: b, staged: window.__shellIpc.stageFile(new Blob([b])) };
      return true;`);
    const whole = (n) => stagedSizes(pdfDir, n).includes(3 * 1024 * 1024 + 7);
    return eventually(() => readdirSync(pdfDir).find((n) => n.startsWith(".staged-") && !before.includes(n) && whole(n)), {
      what: `${name}'s staged file`,
    });
  };
  const store = (name) =>
    first.session.evaluate(`
      const { bytes, staged } = window.__decks[${JSON.stringify(name)}];
      await window.__shellIpc.invoke("save_pdf", { id: ${JSON.stringify(name)}, bytes: staged });
      const back = new Uint8Array(await window.__shellIpc.invoke("load_pdf", { id: ${JSON.stringify(name)} }));
      return back.length === bytes.length && back.every((x, i) => x === bytes[i]);`);
  try {
    const underWay = await stage("under-way");
    // What a copy that crashed left goes; what the running copy holds stays.
    writeFileSync(join(pdfDir, ".staged-Ab12Cd"), "%PDF- half written");
    second = await launch({ binary: FIXTURE_BINARY, home: shared });
    await eventually(() => !readdirSync(pdfDir).includes(".staged-Ab12Cd"), { what: "the leftover to go" });
    assert.ok(readdirSync(pdfDir).includes(underWay), readdirSync(pdfDir).join(" "));
    assert.equal(await store("under-way"), true);

    const takenAway = await stage("taken-away", [underWay]);
    // Whole well before the call: the shell stores it from the file it still holds open.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    rmSync(join(pdfDir, takenAway), { recursive: true });
    assert.equal(await store("taken-away"), true);
  } finally {
    await second?.stop();
    await first.stop();
    home.dispose();
  }
});

test("a second copy started while a big staged file still downloads leaves it, and the import is stored whole", async () => {
  const home = makeHome();
  const shared = { ...home, dispose: () => {} };
  const pdfDir = join(home.dataDir, "pdf");
  const size = 90 * 1024 * 1024;
  const deck = (n) => {
    const b = new Uint8Array(n);
    b.set(new TextEncoder().encode("%PDF-1.7\n"));
    for (let i = 10; i < n; i++) b[i] = (i * 13 + (i >> 10)) & 255;
    return b;
  };
  const first = await launch({ binary: FIXTURE_BINARY, home: shared });
  let second;
  let paused;
  try {
    // The engine's writer runs in short slices until part of the file is written, and is paused
    // there, so that the second copy's start falls within the download however fast the disk is.
    // On a busy machine the download may end before the first pause: it is staged again.
    const network = networkProcess(programPid(first.driverPid));
    assert.ok(network, "the engine's network process");
    const partial = () => stagedSizes(pdfDir).some((n) => n > 0 && n < size);
    const whole = () => stagedSizes(pdfDir).includes(size);
    for (let attempt = 1; ; attempt++) {
      await first.session.evaluate(`
        window.__big = window.__shellIpc.stageFile(new Blob([(${deck})(${size})]));
        return true;`);
      process.kill(network, "SIGSTOP");
      paused = network;
      for (const end = Date.now() + 60000; !partial() && !whole(); ) {
        assert.ok(Date.now() < end, `no part of the download seen: ${stagedSizes(pdfDir)}`);
        process.kill(network, "SIGCONT");
        await sleep(1);
        process.kill(network, "SIGSTOP");
        // A stop takes effect a moment after it is sent.
        await sleep(5);
      }
      if (partial()) break;
      assert.ok(attempt < 5, `the download ended before it could be paused, ${attempt} times`);
      process.kill(network, "SIGCONT");
      paused = undefined;
      await first.session.evaluate(`await window.__big.abandon(); return true;`);
      await eventually(() => stagedSizes(pdfDir).length === 0, { what: "the staged file let go of" });
    }
    await sleep(100);
    assert.ok(partial(), `the download ended first: ${stagedSizes(pdfDir)}`);

    // A leftover of a crashed copy says when the second copy's clean-up has run.
    writeFileSync(join(pdfDir, ".staged-Ab12Cd"), "%PDF- half written");
    second = await launch({ binary: FIXTURE_BINARY, home: shared });
    await eventually(() => !readdirSync(pdfDir).includes(".staged-Ab12Cd"), { what: "the leftover to go" });
    // The clean-up is one task of the event loop: an answer from that loop comes after it.
    await second.session.execute("return true");
    process.kill(network, "SIGCONT");
    paused = undefined;

    const answer = await first.session.evaluate(`
      return window.__shellIpc.invoke("save_pdf", { id: "big", bytes: window.__big }).then(() => "stored", (e) => String(e));`);
    assert.equal(answer, "stored");
    const digest = (bytes) => createHash("sha256").update(bytes).digest("hex");
    assert.equal(digest(readFileSync(join(pdfDir, "big.pdf"))), digest(deck(size)));
  } finally {
    if (paused) process.kill(paused, "SIGCONT");
    await second?.stop();
    await first.stop();
    home.dispose();
  }
});
