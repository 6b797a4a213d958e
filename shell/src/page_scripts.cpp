#include "page_scripts.hpp"

namespace shell::scripts {

// Wire format of a call: POST <endpoint><cmd|op>/<name>?body=json|bin|raw.
//   json: the argument object as JSON text;
//   bin:  u32 JSON length, u32 blob count, u64 length of each blob (all little-endian), the JSON
//         (typed arrays replaced by {"__shellBlob": n}), then the blobs;
//   one:  one blob as the whole body, with &length=<its size>&args=<the JSON, URI-encoded>;
//   staged: no body, with &token=<t>&args=<the JSON, URI-encoded>; the one blob went before in
//         parts, each POST <endpoint>part/<t>?offset=<o>&length=<its size>&total=<blob size>;
//   raw:  the bytes the page passed in place of an argument object.
// Answers: 200 with application/json, or with application/x-shell-bytes whose body is the token
// of a binary answer delivered through `bytes`, or 400 with the rejection text.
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
    const json = JSON.stringify(args === undefined ? {} : args, (key, value) => {
      if (isBytes(value)) { blobs.push(asBytes(value)); return { __shellBlob: blobs.length - 1 }; }
      return value;
    });
    if (blobs.length === 0) return ["json", json];
    // One binary argument beside a short argument text: the bytes are the body as they are,
    // sparing the page a copy of them; a big one goes ahead in parts.
    if (blobs.length === 1 && json.length <= 8192) {
      if (blobs[0].byteLength > stagedFrom) return ["staged", blobs[0], json];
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
    if (type.startsWith("application/x-shell-bytes")) return await takeBytes(Number(await response.text()));
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    return JSON.parse(await response.text());
  }
  // The engine copies a request body on the page's thread, into fresh memory each time: parts
  // of a few MiB keep each copy short and let the next part be copied while the shell takes
  // the one before.
  const stagedFrom = 4 << 20;
  const partBytes = 1 << 20;
  const partsInFlight = 3;
  async function postStaged(path, bytes, json) {
    const token = nextId++;
    const total = bytes.byteLength;
    let next = 0;
    const sendParts = async () => {
      while (next < total) {
        const offset = next;
        const length = Math.min(partBytes, total - offset);
        next += length;
        const query = "?offset=" + offset + "&length=" + length + "&total=" + total;
        const response = await fetch(endpoint + "part/" + token + query, {
          method: "POST",
          body: bytes.subarray(offset, offset + length),
        });
        if (!response.ok) {
          next = total;
          throw await response.text();
        }
      }
    };
    // A refused part drops the whole staged body; the call then finds nothing under its token.
    const sent = await Promise.allSettled(Array.from({ length: partsInFlight }, sendParts));
    const failed = sent.find((result) => result.status === "rejected");
    if (failed) throw failed.reason;
    return post(path, "staged&token=" + token + "&args=" + encodeURIComponent(json), null);
  }
  const call = (path, args) => {
    const [kind, body, json] = encode(args);
    return kind === "staged" ? postStaged(path, body, json) : post(path, kind, body);
  };
  const ipc = {
    invoke: (command, args) => call("cmd/" + encodeURIComponent(command), args),
    // The argument object already as JSON text: sent as it is, without a second serialisation.
    invokeJson: (command, json) => post("cmd/" + encodeURIComponent(command), "json", String(json)),
    op: (operation, args) => call("op/" + encodeURIComponent(operation), args),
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
