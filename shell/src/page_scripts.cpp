#include "page_scripts.hpp"

namespace shell::scripts {

// Wire format of a call: POST <endpoint><cmd|op>/<name>?body=json|bin|raw.
//   json: the argument object as JSON text;
//   bin:  u32 JSON length, u32 blob count, u64 length of each blob (all little-endian), the JSON
//         (typed arrays replaced by {"__shellBlob": n}), then the blobs;
//   one:  one blob as the whole body, with &length=<its size>&args=<the JSON, URI-encoded>;
//   staged: no body, with &token=<t>&args=<the JSON, URI-encoded>; the one blob went before in
//         parts, each POST <endpoint>part/<t>?offset=<o>&length=<its size>&total=<blob size>
//         (part/<t>?abandon=1 lets go of them);
//   raw:  the bytes the page passed in place of an argument object;
//   part: one piece of a long JSON text, with &token=<the call's>&index=<i>&count=<n>; the call
//         runs once all n pieces of its token have arrived, as if its text had come whole.
// Answers: 200 with application/json, or with application/x-shell-bytes whose body is the token
// of a binary answer delivered through `bytes`, or with application/x-shell-part for a piece that
// did not complete its call, or 400 with the rejection text.
const char* const kCore = R"JS((() => {
  if (window.__shellIpc) return;
  const endpoint = "shell-ipc://localhost/";
  const channels = new Map();
  const listeners = new Map();
  const closeHandlers = new Set();
  let nextId = 1;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const asBytes = (v) => v instanceof ArrayBuffer ? new Uint8Array(v)
    : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  // A replacer costs a call per value; large plain documents skip it. Objects with toJSON and
  // very deep ones take the replacer path, which behaves as before.
  const mayHoldBytes = (v, depth) => {
    if (v === null || typeof v !== "object") return false;
    if (isBytes(v) || typeof v.toJSON === "function" || depth > 64) return true;
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) if (mayHoldBytes(v[i], depth + 1)) return true;
      return false;
    }
    for (const key in v) {
      if (Object.prototype.hasOwnProperty.call(v, key) && mayHoldBytes(v[key], depth + 1)) return true;
    }
    return false;
  };
  function encode(args) {
    if (isBytes(args)) return ["raw", asBytes(args)];
    if (!mayHoldBytes(args, 0)) return ["json", JSON.stringify(args === undefined ? {} : args)];
    const blobs = [];
    const staged = [];
    const json = JSON.stringify(args === undefined ? {} : args, (key, value) => {
      if (isBytes(value)) { blobs.push(asBytes(value)); return { __shellBlob: blobs.length - 1 }; }
      if (value && typeof value === "object" && stagedParts.has(value.__shellStaged)) {
        staged.push(value.__shellStaged);
        return { __shellBlob: 0 };
      }
      return value;
    });
    if (staged.length > 0) {
      if (staged.length > 1 || blobs.length > 0) throw "a staged argument must be the call's only binary one";
      return ["staged", staged[0], json];
    }
    if (blobs.length === 0) return ["json", json];
    // One binary argument beside a short argument text: the bytes are the body as they are,
    // sparing the page a copy of them; a big one goes ahead in parts.
    if (blobs.length === 1 && json.length <= 8192) {
      if (blobs[0].byteLength > stagedFrom) return ["stage", blobs[0], json];
      return ["one&length=" + blobs[0].byteLength + "&args=" + encodeURIComponent(json), blobs[0]];
    }
    const text = new TextEncoder().encode(json);
    const head = new DataView(new ArrayBuffer(8 + 8 * blobs.length));
    head.setUint32(0, text.length, true);
    head.setUint32(4, blobs.length, true);
    blobs.forEach((b, i) => head.setBigUint64(8 + 8 * i, BigInt(b.byteLength), true));
    // One buffer: a Blob body does not reach a custom-scheme handler.
    const size = blobs.reduce((n, b) => n + b.byteLength, 8 + 8 * blobs.length + text.length);
    const body = new Uint8Array(size);
    body.set(new Uint8Array(head.buffer), 0);
    let offset = head.byteLength;
    for (const part of [text, ...blobs]) { body.set(part, offset); offset += part.byteLength; }
    return ["bin", body];
  }
  // Binary answers arrive as scripts, in parts of known offset into an answer of known size,
  // possibly before their call's response.
  const bytesByToken = new Map();
  const decodeInto = (target, b64) => {
    if (target.setFromBase64) return target.setFromBase64(b64).written;
    const part = Uint8Array.fromBase64 ? Uint8Array.fromBase64(b64) : (() => {
      const text = atob(b64);
      const out = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
      return out;
    })();
    target.set(part);
    return part.length;
  };
  function takeBytes(token) {
    const entry = bytesByToken.get(token);
    if (entry && entry.bytes) { bytesByToken.delete(token); return Promise.resolve(entry.bytes); }
    return new Promise((resolve) => {
      const pending = bytesByToken.get(token) || { filled: 0 };
      pending.resolve = resolve;
      bytesByToken.set(token, pending);
    });
  }
  function receiveBytes(token, b64, offset, size) {
    const entry = bytesByToken.get(token) || { filled: 0 };
    if (!entry.buffer) entry.buffer = new Uint8Array(size);
    entry.filled += decodeInto(entry.buffer.subarray(offset), b64);
    if (entry.filled < size) { bytesByToken.set(token, entry); return; }
    if (entry.resolve) { bytesByToken.delete(token); entry.resolve(entry.buffer.buffer); }
    else bytesByToken.set(token, { bytes: entry.buffer.buffer });
  }
  async function post(path, kind, body) {
    const response = await fetch(endpoint + path + "?body=" + kind, { method: "POST", body });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/x-shell-part")) return pieceTaken;
    if (type.startsWith("application/x-shell-bytes")) return await takeBytes(Number(await response.text()));
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    return JSON.parse(await response.text());
  }
  // A request's body is copied on the page's thread when the request starts, so a JSON text of
  // many megabytes in one request holds the page, its next paint included, for as long as that
  // takes. A long text leaves in pieces instead, each started in a task of its own, so that the
  // page can draw between them; the call's answer is the one the last piece to arrive brings.
  // The first piece is small, so that starting the call costs the page next to nothing. The text
  // may come as a list of texts to be joined: a piece then joins only its own share, and the page
  // never makes one string of the whole.
  const pieceTaken = Symbol("piece taken");
  const firstPieceChars = 1 << 14;
  const pieceChars = 1 << 18;
  let nextPieceToken = 1;
  function cutPieces(texts) {
    const pieces = [];
    let group = [], size = 0, limit = firstPieceChars, last = 0;
    for (const text of texts) {
      let at = 0;
      while (text.length - at > limit - size) {
        let end = at + limit - size;
        // Each piece is encoded on its own: a surrogate pair stays in one piece, also when it
        // spans two texts (the piece then takes one unit more than its share).
        const before = end > at ? text.charCodeAt(end - 1) : last;
        if (before >= 0xd800 && before <= 0xdbff) end += end > at ? -1 : 1;
        if (end > at) group.push(text.slice(at, end));
        pieces.push(group);
        group = [];
        size = 0;
        limit = pieceChars;
        at = end;
      }
      if (at < text.length) {
        group.push(at === 0 ? text : text.slice(at));
        size += text.length - at;
        last = text.charCodeAt(text.length - 1);
      }
    }
    if (group.length > 0) pieces.push(group);
    return pieces;
  }
  // A timer leaves the page room to draw and take input between pieces, where a run of messages
  // would not; in a hidden or closing window, which slows timers down, a message instead.
  let windowClosing = false;
  const unseen = () => windowClosing || document.hidden;
  const nextTask = (run) => {
    if (!unseen()) return void setTimeout(run, 0);
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      run();
    };
    channel.port2.postMessage(null);
  };
  // The rest of a call follows the first piece once the page has drawn: a change that caused the
  // call (a keystroke, say) is drawn before any more of the body leaves. A window that is hidden
  // or closing draws no more frames (and its page may not be told it is hidden before it goes),
  // so the waits still pending then go on at once: the close waits for those very calls.
  const frameWaits = new Set();
  const afterFrame = (run) => {
    if (unseen()) return nextTask(run);
    const wait = () => frameWaits.delete(wait) && run();
    frameWaits.add(wait);
    requestAnimationFrame(() => setTimeout(wait, 0));
  };
  const hurryFrameWaits = () => { for (const wait of frameWaits) nextTask(wait); };
  document.addEventListener("visibilitychange", () => document.hidden && hurryFrameWaits());
  function postJson(path, json) {
    const texts = typeof json === "string" ? [json] : Array.from(json, String);
    const pieces = cutPieces(texts);
    if (pieces.length <= 1) return post(path, "json", texts.join(""));
    const kind = "part&token=" + nextPieceToken++ + "&count=" + pieces.length + "&index=";
    const sent = [];
    return new Promise((resolve, reject) => {
      const send = (index) => {
        const answer = post(path, kind + index, pieces[index].join(""));
        answer.catch(() => {});
        sent.push(answer);
        if (index + 1 < pieces.length) return void (index === 0 ? afterFrame : nextTask)(() => send(index + 1));
        Promise.all(sent).then((answers) => resolve(answers.find((a) => a !== pieceTaken)), reject);
      };
      send(0);
    });
  }
  // The engine copies a request body on the page's thread, into fresh memory each time: parts
  // of a MiB keep each copy short and let the next part be copied while the shell takes the one
  // before. The engine takes a part's bytes when its request starts.
  const stagedFrom = 4 << 20;
  const partBytes = 1 << 20;
  const partsInFlight = 3;
  const stagedParts = new Map();  // token → the part requests sent under it
  async function sendPart(token, offset, total, part) {
    const query = "?offset=" + offset + "&length=" + part.byteLength + "&total=" + total;
    const response = await fetch(endpoint + "part/" + token + query, { method: "POST", body: part });
    if (!response.ok) throw await response.text();
  }
  // A binary argument the caller sends in parts as it gets them (a big one leaves in parts of
  // `partBytes`); the call it is passed to takes it whole once every part has arrived.
  function stage(total) {
    const token = nextId++;
    const sent = [];
    stagedParts.set(token, sent);
    return Object.freeze({
      add(offset, bytes) {
        const all = asBytes(bytes);
        for (let at = 0; at < all.byteLength; at += partBytes) {
          const part = sendPart(token, offset + at, total, all.subarray(at, at + partBytes));
          part.catch(() => {});
          sent.push(part);
        }
      },
      // Lets go of the parts when no call is going to take them.
      async abandon() {
        stagedParts.delete(token);
        await Promise.allSettled(sent);
        await fetch(endpoint + "part/" + token + "?abandon=1", { method: "POST" }).catch(() => {});
      },
      toJSON: () => ({ __shellStaged: token }),
    });
  }
  // A blob (a file the user chose) as a binary argument: the engine copies it into a file of the
  // shell's as a download the shell takes, so its bytes never pass through the page's thread.
  // The call that takes it goes on once that file is whole.
  const stagedUrls = new Map();  // token → the blob's address, let go of once the call is done
  function stageFile(blob) {
    const token = nextId++;
    // The shell hears of it first: the call may then come before the download has started.
    const expected = fetch(endpoint + "part/" + token + "?file=1&total=" + blob.size, { method: "POST" })
      .then(async (response) => {
        if (!response.ok) throw await response.text();
      });
    expected.catch(() => {});
    stagedParts.set(token, [expected]);
    const url = URL.createObjectURL(blob);
    stagedUrls.set(token, url);
    const link = document.createElement("a");
    link.href = url;
    link.download = "shell-stage-" + token + "-" + blob.size;
    link.click();
    return Object.freeze({
      async abandon() {
        stagedParts.delete(token);
        await fetch(endpoint + "part/" + token + "?abandon=1", { method: "POST" }).catch(() => {});
        letGo(token);
      },
      toJSON: () => ({ __shellStaged: token }),
    });
  }
  const letGo = (token) => {
    const url = stagedUrls.get(token);
    stagedUrls.delete(token);
    if (url) URL.revokeObjectURL(url);
  };
  // A refused part drops the whole staged body; the call then finds nothing under its token.
  async function postStaged(path, token, json) {
    const sent = stagedParts.get(token) || [];
    stagedParts.delete(token);
    const failed = (await Promise.allSettled(sent)).find((result) => result.status === "rejected");
    if (failed) throw failed.reason;
    try {
      return await post(path, "staged&token=" + token + "&args=" + encodeURIComponent(json), null);
    } finally {
      letGo(token);
    }
  }
  async function stageWhole(bytes) {
    const token = nextId++;
    const total = bytes.byteLength;
    let next = 0;
    const sendParts = async () => {
      while (next < total) {
        const offset = next;
        const length = Math.min(partBytes, total - offset);
        next += length;
        try {
          await sendPart(token, offset, total, bytes.subarray(offset, offset + length));
        } catch (failure) {
          next = total;
          throw failure;
        }
      }
    };
    stagedParts.set(token, Array.from({ length: partsInFlight }, sendParts));
    return token;
  }
  const call = async (path, args) => {
    const [kind, body, json] = encode(args);
    if (kind === "staged") return postStaged(path, body, json);
    if (kind === "stage") return postStaged(path, await stageWhole(body), json);
    return post(path, kind, body);
  };
  const ipc = {
    invoke: (command, args) => call("cmd/" + encodeURIComponent(command), args),
    // The argument object already as JSON text, or as texts to be joined: sent as it is, without
    // a second serialisation.
    invokeJson: (command, json) => postJson("cmd/" + encodeURIComponent(command), json),
    op: (operation, args) => call("op/" + encodeURIComponent(operation), args),
    stage,
    stageFile,
    bytes: receiveBytes,
    registerChannel(handler) { const id = nextId++; channels.set(id, handler); return id; },
    unregisterChannel(id) { channels.delete(id); },
    channel(id, message) { const handler = channels.get(id); if (handler) handler(message); },
    addListener(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    removeListener(event, id) { const set = listeners.get(event); if (set) set.delete(id); },
    // The window goes once every handler's promise has settled (the shell bounds the wait).
    addCloseHandler(handler) { closeHandlers.add(handler); return () => closeHandlers.delete(handler); },
    closing() {
      windowClosing = true;
      hurryFrameWaits();
      const run = (handler) => { try { return handler(); } catch (e) { return undefined; } };
      return Promise.allSettled([...closeHandlers].map(run)).then(() => true);
    },
    event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const [id, handler] of [...set]) {
        try { handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  };
  Object.defineProperty(window, "__shellIpc", { value: Object.freeze(ipc) });
})();)JS";

const char* const kDragRegion = R"JS((() => {
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-shell-drag-region")) return;
    e.preventDefault();
    const op = e.detail === 2 ? "window.toggle_maximize" : "window.start_dragging";
    window.__shellIpc.op(op, {}).catch(() => {});
  });
})();)JS";

const char* const kLinkClicks = R"JS((() => {
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, window.location.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    window.__shellIpc.op("opener.open_url", { url: url.href }).catch(() => {});
  });
})();)JS";

}  // namespace shell::scripts
