// @ts-check
// The page half of the shell's transport, run in every page the shell serves before the page's
// own scripts: calls to commands and operations, binary answers, channels, events and the close
// handshake, as `window.__shellIpc`. The wire format is written down in shell/src/wire.cpp.
//
// Its interface, declared here (a script's types are global), is the one the front end takes it
// by (web/src/shell), and what it builds is checked against it.

/**
 * An event as delivered to a listener.
 * @template T
 * @typedef {{ event: string, id: number, payload: T }} ShellIpcEvent
 */
/**
 * A binary argument sent in parts ahead of its call, or a file the engine copies.
 * @typedef {{ add(offset: number, bytes: ArrayBuffer | ArrayBufferView): void, abandon(): Promise<void> }} ShellIpcStagedBytes
 * @typedef {{ abandon(): Promise<void>, checked(): Promise<void> }} ShellIpcStagedFile
 */
/**
 * `window.__shellIpc`; the shell itself calls `bytes`, `channel`, `event`, `closing` and
 * `released` (see wire.cpp).
 * @typedef {{
 *   invoke(command: string, args?: unknown): Promise<unknown>,
 *   invokeJson(command: string, json: string | Iterable<string>): Promise<unknown>,
 *   op(operation: string, args?: unknown): Promise<unknown>,
 *   stage(total: number): ShellIpcStagedBytes,
 *   stageFile(blob: Blob): ShellIpcStagedFile,
 *   bytes(token: number, b64: string, offset: number, size: number): void,
 *   registerChannel(handler: (message: unknown) => void): number,
 *   unregisterChannel(id: number): void,
 *   channel(id: number, message: unknown): void,
 *   addListener(event: string, handler: (event: ShellIpcEvent<unknown>) => void): number,
 *   removeListener(event: string, id: number): void,
 *   addCloseHandler(handler: () => unknown): () => void,
 *   holdClose<T>(work: Promise<T>): Promise<T>,
 *   closing(): Promise<true | "held">,
 *   released(): Promise<boolean>,
 *   event(event: string, payload: unknown): void,
 * }} ShellIpc
 */

(() => {
  /** @type {any} */
  const page = window;
  if (page.__shellIpc) return;
  const endpoint = "shell-ipc://localhost/";
  /** @type {Map<number, (message: unknown) => void>} */
  const channels = new Map();
  /** @type {Map<string, Map<number, (event: ShellIpcEvent<unknown>) => void>>} */
  const listeners = new Map();
  /** @type {Set<() => unknown>} */
  const closeHandlers = new Set();
  // Work a closing window waits for without a bound (see `holdClose`), and what the close's
  // answer does once some is held.
  /** @type {Set<Promise<unknown>>} */
  const closeHolds = new Set();
  let onHold = () => {};
  let handlersSettled = false;
  let nextId = 1;

  /** @param {unknown} v @returns {v is ArrayBuffer | ArrayBufferView} */
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  /** @param {ArrayBuffer | ArrayBufferView} v */
  const asBytes = (v) =>
    v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);

  // A replacer costs a call per value; large plain documents skip it. Objects with toJSON and
  // very deep ones take the replacer path, which behaves as before.
  /** @param {any} v @param {number} depth @returns {boolean} */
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

  /**
   * A call's body as it is to be sent: its format and query, and the body itself, as texts to be
   * joined, as bytes, or already staged under a token.
   * @typedef {{ query: string, texts?: string[], bytes?: Uint8Array, staged?: Staged }} Body
   */

  /** @param {unknown} args @returns {Body} */
  function encode(args) {
    if (isBytes(args)) return { query: "raw", bytes: asBytes(args) };
    if (!mayHoldBytes(args, 0)) return { query: "json", texts: [JSON.stringify(args === undefined ? {} : args)] };
    const blobs = /** @type {Uint8Array[]} */ ([]);
    const staged = /** @type {Staged[]} */ ([]);
    const json = JSON.stringify(args === undefined ? {} : args, (_key, value) => {
      if (isBytes(value)) {
        blobs.push(asBytes(value));
        return { __shellBlob: blobs.length - 1 };
      }
      const held = value && typeof value === "object" ? stagedBodies.get(value.__shellStaged) : undefined;
      if (held) {
        staged.push(held);
        return { __shellBlob: 0 };
      }
      return value;
    });
    if (staged.length > 0) {
      if (staged.length > 1 || blobs.length > 0) throw "a staged argument must be the call's only binary one";
      stagedBodies.delete(staged[0].token);
      return { query: one(staged[0].total, json), staged: staged[0] };
    }
    if (blobs.length === 0) return { query: "json", texts: [json] };
    // One binary argument beside a short argument text: the bytes are the body as they are,
    // sparing the page a copy of them.
    if (blobs.length === 1 && json.length <= 8192) return { query: one(blobs[0].byteLength, json), bytes: blobs[0] };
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
    for (const part of [text, ...blobs]) {
      body.set(part, offset);
      offset += part.byteLength;
    }
    return { query: "bin", bytes: body };
  }
  /** @param {number} length @param {string} json */
  const one = (length, json) => "one&length=" + length + "&args=" + encodeURIComponent(json);

  // Binary answers arrive as scripts, in parts of known offset into an answer of known size,
  // possibly before their call's response.
  /** @type {Map<number, { filled: number, buffer?: Uint8Array, bytes?: ArrayBuffer, resolve?: (b: ArrayBuffer) => void }>} */
  const bytesByToken = new Map();
  /** @param {any} target a Uint8Array @param {string} b64 @returns {number} */
  const decodeInto = (target, b64) => {
    if (target.setFromBase64) return target.setFromBase64(b64).written;
    const text = atob(b64);
    for (let i = 0; i < text.length; i++) target[i] = text.charCodeAt(i);
    return text.length;
  };
  /** @param {number} token @returns {Promise<ArrayBuffer>} */
  function takeBytes(token) {
    const entry = bytesByToken.get(token);
    if (entry && entry.bytes) {
      bytesByToken.delete(token);
      return Promise.resolve(entry.bytes);
    }
    return new Promise((resolve) => {
      const pending = bytesByToken.get(token) || { filled: 0 };
      pending.resolve = resolve;
      bytesByToken.set(token, pending);
    });
  }
  /** @param {number} token @param {string} b64 @param {number} offset @param {number} size */
  function receiveBytes(token, b64, offset, size) {
    const entry = bytesByToken.get(token) || { filled: 0 };
    if (!entry.buffer) entry.buffer = new Uint8Array(size);
    entry.filled += decodeInto(entry.buffer.subarray(offset), b64);
    if (entry.filled < size) return void bytesByToken.set(token, entry);
    const bytes = /** @type {ArrayBuffer} */ (entry.buffer.buffer);
    if (entry.resolve) {
      bytesByToken.delete(token);
      entry.resolve(bytes);
    } else bytesByToken.set(token, { filled: size, bytes });
  }

  /** @param {string} url @param {string | Uint8Array | null} body */
  async function post(url, body) {
    const response = await fetch(endpoint + url, { method: "POST", body: /** @type {BodyInit | null} */ (body) });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/x-shell-bytes")) return await takeBytes(Number(await response.text()));
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    return JSON.parse(await response.text());
  }

  // Parts leave one per task, so that the page can draw and take input between them, where a run
  // of messages would not; in a hidden or closing window, which slows timers down, by message.
  let windowClosing = false;
  const unseen = () => windowClosing || document.hidden;
  /** @param {() => void} run */
  const byMessage = (run) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => void (channel.port1.close(), run());
    channel.port2.postMessage(null);
  };
  /** @param {() => void} run */
  const nextTask = (run) => (unseen() ? byMessage(run) : void setTimeout(run, 0));
  // The rest of a long body follows its first part once the page has drawn: a change that caused
  // the call (a keystroke, say) is drawn before any more of it leaves. A window that is hidden or
  // closing draws no more frames (and its page may not be told it is hidden before it goes), so
  // the waits still pending then go on at once: the close waits for those very calls.
  /** @type {Set<() => void>} */
  const frameWaits = new Set();
  /** @param {() => void} run */
  const afterFrame = (run) => {
    if (unseen()) return nextTask(run);
    const wait = () => void (frameWaits.delete(wait) && run());
    frameWaits.add(wait);
    requestAnimationFrame(() => setTimeout(wait, 0));
  };
  const hurryFrameWaits = () => frameWaits.forEach(nextTask);
  document.addEventListener("visibilitychange", () => document.hidden && hurryFrameWaits());

  // A request's body is copied on the page's thread, into fresh memory, when the request starts:
  // one body of many megabytes holds the page, its next paint included, for as long as that
  // takes. A long body goes ahead in parts under a token instead, and the call names the token.
  // The engine takes a part's bytes when its request starts, so a buffer may be reused at once.
  const firstPieceChars = 1 << 14;
  const pieceChars = 1 << 18;
  const partBytes = 1 << 20;
  const partsInFlight = 3;
  // A text up to this long goes whole in its call: copying it holds the page a few milliseconds,
  // which cutting it would hardly shorten, while each request more costs a trip through the
  // engine and waiting for a frame costs more than sending it all takes.
  const atOnceChars = 1 << 19;

  /**
   * @param {number} token @param {number} offset @param {Uint8Array} bytes
   * @param {number | undefined} total the body's whole size, where the sender knows it
   */
  async function sendPart(token, offset, bytes, total) {
    const query = "?offset=" + offset + "&length=" + bytes.byteLength + (total === undefined ? "" : "&total=" + total);
    // A part's answer says nothing but whether it was taken: its body is left unread.
    const response = await fetch(endpoint + "part/" + token + query, { method: "POST", body: /** @type {BodyInit} */ (bytes) });
    if (!response.ok) throw await response.text();
  }
  /**
   * Sends a body's `count` parts under `token`, `part(i)` giving the i-th as [offset, bytes,
   * total]: the first at once, the rest once the page has drawn, at most `partsInFlight`
   * unanswered. Settles once every part is answered, or with the first refusal.
   * @param {number} token @param {number} count
   * @param {(i: number) => [number, Uint8Array, number | undefined]} part
   * @returns {Promise<void>}
   */
  function sendParts(token, count, part) {
    return new Promise((resolve, reject) => {
      let sent = 0, answered = 0, open = false, failed = false;
      // Sends the next part if it may go now. An answer frees a place and comes in a task of its
      // own: the part that takes the place leaves from there, not from a timer, which the engine
      // slows down when timers chain.
      const next = () => {
        if (failed || sent >= count || sent - answered >= partsInFlight || (sent > 0 && !open)) return false;
        const [offset, bytes, total] = part(sent++);
        sendPart(token, offset, bytes, total).then(() => {
          if (++answered === count) resolve();
          else if (open) next();
        }, (refusal) => {
          failed = true;
          reject(refusal);
        });
        return true;
      };
      // The places still free once the rest may go are taken each in a task of its own.
      const fill = () => void (next() && nextTask(fill));
      const openUp = () => {
        open = true;
        fill();
      };
      next();
      afterFrame(openUp);
    });
  }

  // A text is cut into pieces of whole characters, the first small, so that starting the call
  // costs the page next to nothing. The text may come as a list of texts to be joined: a piece
  // then joins only its own share, and the page never makes one string of the whole.
  /** @param {string[]} texts @returns {string[][]} */
  function cutPieces(texts) {
    const pieces = /** @type {string[][]} */ ([]);
    let group = /** @type {string[]} */ ([]), size = 0, limit = firstPieceChars, last = 0;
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
  /** @param {string[]} texts */
  function sendText(texts) {
    const pieces = cutPieces(texts);
    const encoder = new TextEncoder();
    let scratch = new Uint8Array(0);
    let offset = 0;
    const token = nextId++;
    return sendParts(token, pieces.length, (i) => {
      // Joined first: a surrogate pair may span two of its texts.
      const text = pieces[i].join("");
      if (scratch.length < 3 * text.length) scratch = new Uint8Array(3 * text.length);
      const written = encoder.encodeInto(text, scratch).written || 0;
      const at = offset;
      offset += written;
      // Its size is known once the last piece is encoded.
      return [at, scratch.subarray(0, written), i === pieces.length - 1 ? offset : undefined];
    }).then(() => token);
  }
  /** @param {Uint8Array} bytes */
  function sendBytes(bytes) {
    const token = nextId++;
    const count = Math.ceil(bytes.byteLength / partBytes);
    const part = (/** @type {number} */ i) => bytes.subarray(i * partBytes, (i + 1) * partBytes);
    return sendParts(token, count, (i) => [i * partBytes, part(i), bytes.byteLength]).then(() => token);
  }

  /** @param {string} path @param {Body} body */
  async function send(path, body) {
    let token = body.staged?.token;
    const length = body.texts ? body.texts.reduce((n, text) => n + text.length, 0) : 0;
    if (length > atOnceChars) {
      token = await sendText(/** @type {string[]} */ (body.texts));
    } else if (body.bytes && body.bytes.byteLength > 4 * partBytes) {
      token = await sendBytes(body.bytes);
    }
    const query = "?body=" + body.query;
    if (token !== undefined) return post(path + query + "&token=" + token, null);
    return post(path + query, body.texts ? body.texts.join("") : /** @type {Uint8Array} */ (body.bytes));
  }

  // Binary arguments staged ahead of the call they are passed to, by token; the call that takes
  // one goes on once every part of it has been answered (or its file is whole).
  /** @typedef {{ token: number, total: number, sent: Promise<unknown>[], url?: string }} Staged */
  /** @type {Map<number, Staged>} */
  const stagedBodies = new Map();
  /** @param {Staged} staged */
  const stagedArgument = (staged) => {
    stagedBodies.set(staged.token, staged);
    return {
      // Lets go of the body when no call is going to take it.
      async abandon() {
        stagedBodies.delete(staged.token);
        await Promise.allSettled(staged.sent);
        await fetch(endpoint + "part/" + staged.token + "?abandon=1", { method: "POST" }).catch(() => {});
        letGo(staged);
      },
      toJSON: () => ({ __shellStaged: staged.token }),
    };
  };
  /** @param {Staged} staged */
  const letGo = (staged) => {
    if (staged.url) URL.revokeObjectURL(staged.url);
    staged.url = undefined;
  };
  // A binary argument the caller sends in parts as it gets them (a big one leaves in parts of
  // `partBytes`).
  /** @param {number} total */
  function stage(total) {
    /** @type {Staged} */
    const staged = { token: nextId++, total, sent: [] };
    return Object.freeze({
      /** @param {number} offset @param {ArrayBuffer | ArrayBufferView} bytes */
      add(offset, bytes) {
        const all = asBytes(bytes);
        for (let at = 0; at < all.byteLength; at += partBytes) {
          const part = sendPart(staged.token, offset + at, all.subarray(at, at + partBytes), total);
          part.catch(() => {});
          staged.sent.push(part);
        }
      },
      ...stagedArgument(staged),
    });
  }
  // A blob (a file the user chose) as a binary argument: the engine copies it into a file of the
  // shell's as a download the shell takes, so its bytes never pass through the page's thread.
  // The call that takes it goes on once that file is whole.
  /** @param {Blob} blob */
  function stageFile(blob) {
    /** @type {Staged} */
    const staged = { token: nextId++, total: blob.size, sent: [] };
    // The shell hears of it first: the call may then come before the download has started.
    const announced = post("part/" + staged.token + "?file=1&total=" + blob.size, null);
    announced.catch(() => {});
    staged.sent.push(announced);
    staged.url = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = staged.url;
    link.download = "shell-stage-" + staged.token + "-" + blob.size;
    link.click();
    return Object.freeze({
      ...stagedArgument(staged),
      // Settles once the copy is whole and the application's check of it has run (see
      // App::check_staged_files); rejects with the check's refusal.
      checked: () => announced.then(() => post("part/" + staged.token + "?check=1", null)).then(() => undefined),
    });
  }
  // A refused part dropped the whole staged body: its refusal is the call's.
  /** @param {string} path @param {unknown} args */
  async function call(path, args) {
    const body = encode(args);
    const staged = body.staged;
    if (!staged) return send(path, body);
    try {
      const failed = (await Promise.allSettled(staged.sent)).find((result) => result.status === "rejected");
      if (failed) throw /** @type {PromiseRejectedResult} */ (failed).reason;
      return await send(path, body);
    } finally {
      letGo(staged);
    }
  }

  // Held work, including what is held while it is waited for.
  const settleHolds = async () => {
    while (closeHolds.size > 0) await Promise.allSettled([...closeHolds]);
  };

  /** @type {ShellIpc} */
  const ipc = {
    /** @param {string} command @param {unknown} args */
    invoke: (command, args) => call("cmd/" + encodeURIComponent(command), args),
    // The argument object already as JSON text, or as texts to be joined: sent as it is, without
    // a second serialisation.
    /** @param {string} command @param {string | Iterable<string>} json */
    invokeJson: (command, json) => send("cmd/" + encodeURIComponent(command),
      { query: "json", texts: typeof json === "string" ? [json] : Array.from(json, String) }),
    /** @param {string} operation @param {unknown} args */
    op: (operation, args) => call("op/" + encodeURIComponent(operation), args),
    stage,
    stageFile,
    bytes: receiveBytes,
    /** @param {(message: unknown) => void} handler */
    registerChannel(handler) { const id = nextId++; channels.set(id, handler); return id; },
    /** @param {number} id */ unregisterChannel(id) { channels.delete(id); },
    /** @param {number} id @param {unknown} message */ channel(id, message) { channels.get(id)?.(message); },
    /** @param {string} event @param {(event: ShellIpcEvent<unknown>) => void} handler */
    addListener(event, handler) {
      const id = nextId++;
      listeners.set(event, (listeners.get(event) || new Map()).set(id, handler));
      return id;
    },
    /** @param {string} event @param {number} id */ removeListener(event, id) { listeners.get(event)?.delete(id); },
    // The window goes once every handler's promise has settled: the shell waits 5 s at most,
    // or, once the page holds the close, for what it holds.
    /** @param {() => unknown} handler */
    addCloseHandler(handler) { closeHandlers.add(handler); return () => closeHandlers.delete(handler); },
    // Keeps the closing window until `work` settles, however long that takes: for work that
    // ends by itself (a call the application answers), never for a wait on the user.
    /** @template T @param {Promise<T>} work @returns {Promise<T>} */
    holdClose(work) {
      const held = work.then(() => {}, () => {});
      closeHolds.add(held);
      held.then(() => closeHolds.delete(held));
      onHold();
      return work;
    },
    // The shell's close handshake. Answers true once every handler has settled, or "held" as
    // soon as the page holds the close: the shell then waits for `released()`.
    closing() {
      windowClosing = true;
      hurryFrameWaits();
      /** @param {() => unknown} handler */
      const run = (handler) => { try { return handler(); } catch { return undefined; } };
      return new Promise((resolve) => {
        onHold = () => resolve("held");
        Promise.allSettled([...closeHandlers].map(run)).then(() => {
          handlersSettled = true;
          return settleHolds();
        }).then(() => resolve(true));
        if (closeHolds.size > 0) onHold();
      });
    },
    // Answers once everything held has settled: true when every handler has too (a handler
    // that ends with its hold is given a task more), false when one still runs.
    released() {
      return settleHolds()
        .then(() => handlersSettled || new Promise((resolve) => nextTask(() => resolve(undefined))))
        .then(() => handlersSettled);
    },
    /** @param {string} event @param {unknown} payload */
    event(event, payload) {
      for (const [id, handler] of [...(listeners.get(event) || [])]) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  };
  Object.defineProperty(page, "__shellIpc", { value: Object.freeze(ipc) });
})();
