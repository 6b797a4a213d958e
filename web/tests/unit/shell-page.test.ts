// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

// The scripts the shell injects into every page before the page's own, in the shell's order.
// Each test runs them in a fresh frame of its own: the transport installs itself once a window.
const pageDir = join(dirname(fileURLToPath(import.meta.url)), "../../../shell/page");
const scripts = ["ipc.js", "drag-region.js", "link-clicks.js"].map((name) => readFileSync(join(pageDir, name), "utf8"));

const MiB = 1 << 20;

interface Staged {
  abandon(): Promise<void>;
  toJSON(): unknown;
}
interface Ipc {
  invoke(command: string, args?: unknown): Promise<unknown>;
  invokeJson(command: string, json: string | Iterable<string>): Promise<unknown>;
  op(operation: string, args?: unknown): Promise<unknown>;
  stage(total: number): Staged & { add(offset: number, bytes: ArrayBufferView | ArrayBuffer): void };
  stageFile(blob: Blob): Staged;
  bytes(token: number, base64: string, offset: number, size: number): void;
  registerChannel(handler: (message: unknown) => void): number;
  unregisterChannel(id: number): void;
  channel(id: number, message: unknown): void;
  addListener(event: string, handler: (event: unknown) => void): number;
  removeListener(event: string, id: number): void;
  event(event: string, payload: unknown): void;
  addCloseHandler(handler: () => unknown): () => void;
  holdClose<T>(work: Promise<T>): Promise<T>;
  closing(): Promise<boolean | "held">;
  released(): Promise<boolean>;
}

interface Request {
  route: string;
  name: string;
  query: URLSearchParams;
  body: Buffer | null;
  answered: boolean;
}
interface Call {
  route: string;
  name: string;
  format: string;
  query: URLSearchParams;
  args: unknown;
  blobs: Buffer[];
  // The blob a staged file's download was made of.
  file?: Blob;
  // Parts not yet answered when the call came: the page must wait for all of them.
  partsUnanswered: number;
}
type Answer =
  | { json: unknown }
  | { refuse: string }
  | { octets: number[] }
  // A binary answer's parts as [offset, length] in the order they are delivered, the first
  // `before` of them ahead of the response.
  | { bytes: Buffer; order: [number, number][]; before: number };

interface Body {
  pieces: { offset: number; bytes: Buffer }[];
  total?: number;
  file?: boolean;
  dropped?: boolean;
  parts: number;
}

// The shell's half as the page sees it: the request table, the part table of bodies sent
// ahead, the decoding of call bodies and the answers.
class FakeShell {
  requests: Request[] = [];
  calls: Call[] = [];
  answers = new Map<string, (call: Call) => Answer>();
  refusePart?: (request: Request, index: number) => string | undefined;
  holdParts = false;
  held: (() => void)[] = [];
  maxUnanswered = 0;
  objectURLs = new Map<string, Blob>();
  revoked: string[] = [];
  downloads: { href: string; name: string }[] = [];
  private bodies = new Map<number, Body>();
  private laterDeliveries: (() => void)[] = [];
  private nextAnswer = 1000;

  constructor(private readonly ipc: () => Ipc) {}

  get parts() {
    return this.requests.filter((r) => r.route === "part" && r.query.has("offset"));
  }
  get commands() {
    return this.requests.filter((r) => r.route !== "part");
  }
  release() {
    this.held.shift()?.();
  }
  deliverLater() {
    this.laterDeliveries.splice(0).forEach((deliver) => deliver());
  }

  fetch = async (url: string, init?: { method?: string; body?: unknown }) => {
    expect(init?.method).toBe("POST");
    const address = new URL(url);
    const [, route, name] = /^\/([^/]+)\/(.*)$/.exec(address.pathname)!;
    const body = init?.body;
    const request: Request = {
      route,
      name: decodeURIComponent(name),
      query: address.searchParams,
      // A copy, as the engine takes the bytes when the request starts.
      body:
        body == null
          ? null
          : typeof body === "string"
            ? Buffer.from(body, "utf8")
            : Buffer.from(new Uint8Array(body as Uint8Array).buffer),
      answered: false,
    };
    this.requests.push(request);
    const answer = route === "part" ? await this.part(request) : this.call(request);
    request.answered = true;
    return this.respond(answer);
  };

  private async part(request: Request): Promise<Answer> {
    const token = Number(request.name);
    const q = request.query;
    if (q.has("abandon")) {
      this.bodies.delete(token);
      return { json: null };
    }
    let body = this.bodies.get(token);
    if (!body) this.bodies.set(token, (body = { pieces: [], parts: 0 }));
    const refusal = body.dropped
      ? "call body part refused"
      : (this.refusePart?.(request, body.parts++) ?? this.check(body, request));
    if (refusal) body.dropped = true;
    else if (q.has("file")) Object.assign(body, { file: true, total: Number(q.get("total")) });
    else {
      body.pieces.push({ offset: Number(q.get("offset")), bytes: request.body! });
      if (q.has("total")) body.total = Number(q.get("total"));
    }
    this.maxUnanswered = Math.max(this.maxUnanswered, this.parts.filter((r) => !r.answered).length);
    if (this.holdParts) await new Promise<void>((resolve) => this.held.push(resolve));
    return refusal ? { refuse: refusal } : { json: null };
  }

  private check(body: Body, request: Request): string | undefined {
    const q = request.query;
    if (q.has("file")) return undefined;
    const length = Number(q.get("length"));
    const total = q.has("total") ? Number(q.get("total")) : body.total;
    const fits = total === undefined || Number(q.get("offset")) + length <= total;
    return length > 0 && request.body?.length === length && fits ? undefined : "call body part refused";
  }

  private call(request: Request): Answer {
    const q = request.query;
    let body = request.body ?? Buffer.alloc(0);
    let file: Blob | undefined;
    if (q.has("token")) {
      expect(request.body).toBeNull();
      const token = Number(q.get("token"));
      const staged = this.bodies.get(token);
      this.bodies.delete(token);
      if (!staged || staged.dropped) return { refuse: "call body missing" };
      if (staged.file) {
        const download = this.downloads.find((d) => d.name === `shell-stage-${token}-${staged.total}`);
        if (!download) return { refuse: "call body missing" };
        file = this.objectURLs.get(download.href);
        body = Buffer.alloc(staged.total!);
      } else {
        const whole = assemble(staged);
        if (!whole) return { refuse: "call body incomplete" };
        body = whole;
      }
    }
    const partsUnanswered = this.parts.filter((r) => !r.answered).length;
    let decoded: { args: unknown; blobs: Buffer[] };
    try {
      decoded = decode(q.get("body") ?? "json", q, body);
    } catch (problem) {
      return { refuse: String(problem) };
    }
    const { route, name } = request;
    const call = { route, name, format: q.get("body")!, query: q, ...decoded, file, partsUnanswered };
    this.calls.push(call);
    return this.answers.get(request.name)?.(call) ?? { json: null };
  }

  private respond(answer: Answer): Response {
    const typed = (type: string, body: BodyInit, status = 200) =>
      new Response(body, { status, headers: { "Content-Type": type } });
    if ("json" in answer) return typed("application/json", JSON.stringify(answer.json));
    if ("refuse" in answer) return typed("text/plain; charset=utf-8", answer.refuse, 400);
    if ("octets" in answer) return typed("application/octet-stream", new Uint8Array(answer.octets));
    const token = this.nextAnswer++;
    const { bytes } = answer;
    const deliver = ([offset, length]: [number, number]) => () =>
      this.ipc().bytes(token, bytes.subarray(offset, offset + length).toString("base64"), offset, bytes.length);
    answer.order.slice(0, answer.before).forEach((part) => deliver(part)());
    this.laterDeliveries.push(...answer.order.slice(answer.before).map(deliver));
    return typed("application/x-shell-bytes", String(token));
  }
}

function assemble(body: Body): Buffer | undefined {
  const pieces = [...body.pieces].sort((a, b) => a.offset - b.offset);
  let at = 0;
  for (const piece of pieces) {
    if (piece.offset !== at) return undefined;
    at += piece.bytes.length;
  }
  return body.total === at ? Buffer.concat(pieces.map((p) => p.bytes)) : undefined;
}

// A call body as shell/src/wire.cpp reads it.
function decode(format: string, q: URLSearchParams, body: Buffer): { args: unknown; blobs: Buffer[] } {
  switch (format) {
    case "json":
      return { args: body.length ? JSON.parse(body.toString("utf8")) : {}, blobs: [] };
    case "raw":
      return { args: undefined, blobs: [body] };
    case "one":
      if (Number(q.get("length")) !== body.length) throw "truncated call body";
      return { args: JSON.parse(q.get("args")!), blobs: [body] };
    case "bin": {
      const jsonLength = body.readUInt32LE(0);
      const count = body.readUInt32LE(4);
      let at = 8 + 8 * count;
      const args = JSON.parse(body.subarray(at, at + jsonLength).toString("utf8"));
      at += jsonLength;
      const blobs: Buffer[] = [];
      for (let i = 0; i < count; i++) {
        const length = Number(body.readBigUInt64LE(8 + 8 * i));
        blobs.push(body.subarray(at, at + length));
        at += length;
      }
      if (at !== body.length) throw "truncated call body";
      return { args, blobs };
    }
  }
  throw `unknown body format ${format}`;
}

function openPage() {
  const element = document.createElement("iframe");
  document.body.append(element);
  const w = element.contentWindow as any;
  const shell = new FakeShell(() => w.__shellIpc);
  const frames: (() => void)[] = [];
  const counts = { timers: 0, messages: 0 };
  const pageErrors: unknown[] = [];
  w.addEventListener("error", (e: ErrorEvent) => {
    pageErrors.push(e.error);
    e.preventDefault();
  });
  // What the web view has and this window lacks, or has but the test must drive.
  w.fetch = shell.fetch;
  w.TextEncoder = TextEncoder;
  w.requestAnimationFrame = (run: () => void) => frames.push(run);
  const pageTimeout = w.setTimeout.bind(w);
  w.setTimeout = (run: () => void, ms?: number) => {
    counts.timers++;
    return pageTimeout(run, ms);
  };
  w.MessageChannel = class {
    private closed = false;
    port1 = { onmessage: null as null | (() => void), close: () => void (this.closed = true) };
    port2 = {
      postMessage: () => {
        counts.messages++;
        setTimeout(() => this.closed || this.port1.onmessage?.(), 0);
      },
    };
  };
  w.URL.createObjectURL = (blob: Blob) => {
    const url = `blob:zemta/${shell.objectURLs.size + 1}`;
    shell.objectURLs.set(url, blob);
    return url;
  };
  w.URL.revokeObjectURL = (url: string) => shell.revoked.push(url);
  w.HTMLAnchorElement.prototype.click = function (this: HTMLAnchorElement) {
    shell.downloads.push({ href: this.getAttribute("href")!, name: this.download });
  };
  for (const script of scripts) w.eval(script);
  return {
    w,
    ipc: w.__shellIpc as Ipc,
    shell,
    counts,
    pageErrors,
    frame: () => frames.splice(0).forEach((run) => run()),
    close: () => element.remove(),
  };
}

let page: ReturnType<typeof openPage>;
beforeEach(() => {
  page = openPage();
});
afterEach(() => page.close());

const settle = async (tasks = 30) => {
  for (let i = 0; i < tasks; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
// Lets frames come until the promise settles.
async function withFrames<T>(promise: Promise<T>): Promise<T> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let i = 0; i < 200 && !settled; i++) {
    page.frame();
    await settle(3);
  }
  return promise;
}

// Bytes of the page's own realm, different in every MiB.
function pattern(size: number): Uint8Array {
  const bytes = new page.w.Uint8Array(size) as Uint8Array;
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >>> 20) * 13) & 255;
  return bytes;
}
const partLine = (r: Request) => [r.name, r.query.get("offset"), r.query.get("length"), r.query.get("total")];
const same = (a: Uint8Array, b: Uint8Array) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const u8 = (...values: number[]) => new page.w.Uint8Array(values) as Uint8Array;

describe("call bodies", () => {
  const padded = (units: number) => {
    const pad = units - JSON.stringify({ data: { __shellBlob: 0 }, pad: "" }).length;
    return { data: { __shellBlob: 0 }, pad: "é".repeat(pad) };
  };
  const deep = (levels: number, leaf: unknown): unknown => (levels === 0 ? leaf : { in: deep(levels - 1, leaf) });
  const formats: [string, () => unknown, string, unknown, number[][]][] = [
    ["no argument object", () => undefined, "json", {}, []],
    ["a plain object", () => ({ title: "幻灯片 😀", n: [1, null] }), "json", { title: "幻灯片 😀", n: [1, null] }, []],
    [
      "objects with toJSON (a date, a channel), as they serialise",
      () => ({ at: new Date(0), progress: { toJSON: () => ({ __shellChannel: 7 }) } }),
      "json",
      { at: "1970-01-01T00:00:00.000Z", progress: { __shellChannel: 7 } },
      [],
    ],
    ["bytes in place of the object", () => u8(1, 2, 3), "raw", undefined, [[1, 2, 3]]],
    ["an ArrayBuffer in place of the object", () => u8(4, 5).buffer, "raw", undefined, [[4, 5]]],
    ["a view in place of the object: its bytes only", () => new page.w.DataView(u8(9, 1, 2, 9).buffer, 1, 2), "raw", undefined, [[1, 2]]],
    [
      "one binary argument: a view's bytes as the body",
      () => ({ name: "a.png", data: u8(0, 1, 2, 3, 4).subarray(1, 4) }),
      "one",
      { name: "a.png", data: { __shellBlob: 0 } },
      [[1, 2, 3]],
    ],
    ["bytes that toJSON gives", () => ({ picture: { toJSON: () => u8(7) } }), "one", { picture: { __shellBlob: 0 } }, [[7]]],
    ["bytes nested 70 deep", () => deep(70, u8(8)), "one", deep(70, { __shellBlob: 0 }), [[8]]],
    [
      "two binary arguments",
      () => ({ a: u8(1), b: { c: u8(2, 3) }, t: "中" }),
      "bin",
      { a: { __shellBlob: 0 }, b: { c: { __shellBlob: 1 } }, t: "中" },
      [[1], [2, 3]],
    ],
    ["one binary argument beside JSON of 8192 units", () => ({ ...padded(8192), data: u8(5) }), "one", padded(8192), [[5]]],
    ["one binary argument beside JSON of 8193 units", () => ({ ...padded(8193), data: u8(5) }), "bin", padded(8193), [[5]]],
  ];
  it.each(formats)("%s", async (_, args, format, expected, blobs) => {
    await page.ipc.invoke("echo", args());
    expect(page.shell.requests).toHaveLength(1);
    const [call] = page.shell.calls;
    expect([call.route, call.name, call.format]).toEqual(["cmd", "echo", format]);
    expect(call.args).toEqual(expected);
    expect(call.blobs.map((b) => [...b])).toEqual(blobs);
  });

  it("a binary body over 4 MiB goes ahead in 1 MiB parts, the second after a frame, three unanswered at most", async () => {
    const { ipc, shell } = page;
    await ipc.invoke("put", pattern(4 * MiB));
    expect(shell.requests.map((r) => r.route)).toEqual(["cmd"]);
    shell.requests = [];
    shell.calls = [];

    shell.holdParts = true;
    const data = pattern(5 * MiB + 3);
    const result = ipc.invoke("put", data);
    expect(shell.parts).toHaveLength(1);
    await settle();
    expect(shell.parts).toHaveLength(1);
    page.frame();
    await settle();
    expect(shell.parts).toHaveLength(3);
    while (shell.held.length > 0) {
      expect(shell.commands).toHaveLength(0);
      shell.release();
      await settle();
    }
    await expect(result).resolves.toBeNull();
    expect(shell.maxUnanswered).toBe(3);

    const token = shell.parts[0].name;
    expect(shell.parts.map(partLine)).toEqual(
      [0, 1, 2, 3, 4, 5].map((i) => [token, String(i * MiB), String(i < 5 ? MiB : 3), String(5 * MiB + 3)]),
    );
    const [call] = shell.calls;
    expect([call.format, call.query.get("token"), call.partsUnanswered]).toEqual(["raw", token, 0]);
    expect(same(call.blobs[0], data)).toBe(true);
  });

  // A text that costs the page less than a frame goes whole in its call, at once; the rest of a
  // longer one waits for the page to draw what caused the call.
  it.each([
    ["past the first piece", 16385, 0],
    ["the longest that goes at once", 1 << 19, 0],
    ["a unit longer", (1 << 19) + 1, 3],
  ])("a JSON text %s (%i units) goes in %i parts", async (_, units, parts) => {
    const { ipc, shell } = page;
    const json = JSON.stringify({ t: "x".repeat(units - 8) });
    let done = false;
    const result = ipc.invokeJson("save", json).then(() => (done = true));
    expect(shell.requests.map((r) => r.route)).toEqual([parts ? "part" : "cmd"]);
    await settle();
    expect(done).toBe(parts === 0);
    await withFrames(result);
    expect(shell.parts).toHaveLength(parts);
    expect(shell.calls[0].args).toEqual(JSON.parse(json));
  });

  // A JSON text as many texts, none of them ending inside a surrogate pair. Where the pieces are
  // cut: a pair inside a text at the first cut, two texts meeting right at the second, a text
  // opening with a pair one unit before the third.
  function longText() {
    const chars = ["a", "é", "😀", "中", "𐍈", "b"];
    let next = 0;
    const fill = (units: number) => {
      let s = "";
      while (s.length < units) {
        const c = chars[next++ % chars.length];
        s += s.length + c.length <= units ? c : "z";
      }
      return s;
    };
    const start = '{"t":"';
    const joined =
      start + fill(16383 - start.length) + "😀" + fill(278527 - 16385) + fill(540670 - 278527) + "😀" + fill(60000) + '"}';
    const cuts = new Set([278527, 540670]);
    for (let at = 500; at < joined.length; at += 997) {
      const nearCut = [16383, 278527, 540670].some((p) => Math.abs(at - p) <= 3);
      if (!nearCut && !/[\ud800-\udbff]/.test(joined[at - 1])) cuts.add(at);
    }
    const bounds = [0, ...[...cuts].sort((a, b) => a - b), joined.length];
    return { texts: bounds.slice(1).map((end, i) => joined.slice(bounds[i], end)), joined };
  }

  it("a long JSON text given as many texts arrives as TextEncoder writes it, in pieces of whole characters", async () => {
    const { ipc, shell } = page;
    const { texts, joined } = longText();
    await withFrames(ipc.invokeJson("save", texts));

    const parts = shell.parts;
    let offset = 0;
    for (const [i, part] of parts.entries()) {
      expect(part.name).toBe(parts[0].name);
      expect(Number(part.query.get("offset"))).toBe(offset);
      expect(Number(part.query.get("length"))).toBe(part.body!.length);
      offset += part.body!.length;
      expect(part.query.get("total")).toBe(i === parts.length - 1 ? String(offset) : null);
    }
    expect(same(Buffer.concat(parts.map((p) => p.body!)), new TextEncoder().encode(joined))).toBe(true);
    const decoder = new TextDecoder("utf-8", { fatal: true });
    expect(parts.map((p) => decoder.decode(p.body!).length)).toEqual([16383, 262144, 262143, joined.length - 540670]);

    const [call] = shell.calls;
    expect([call.format, call.query.get("token"), call.partsUnanswered]).toEqual(["json", parts[0].name, 0]);
    expect(call.args).toEqual(JSON.parse(joined));
  });

  // A pair split between two texts must reach one encoding, or its halves become two U+FFFD.
  it.each([
    ["inside a piece", ['{"t":"' + "a".repeat(20000) + "\ud83d", '\ude00' + "b".repeat(1 << 19) + '"}']],
    ["where a piece is cut", ['{"t":"' + "a".repeat(16377) + "\ud83d", '\ude00' + "b".repeat(1 << 19) + '"}']],
  ])("a surrogate pair split between two of the texts %s arrives whole", async (_, texts) => {
    await withFrames(page.ipc.invokeJson("save", texts));
    const sent = Buffer.concat(page.shell.parts.map((p) => p.body!)).toString("utf8");
    const short = (text: string) => text.replace(/[ab]+/g, "…");
    expect(short(sent)).toBe(short(texts.join("")));
  });

  const longBodies: [string, () => Promise<unknown>][] = [
    ["a long text", () => page.ipc.invokeJson("save", [JSON.stringify({ t: "x".repeat(1 << 19) })])],
    ["a big binary body", () => page.ipc.invoke("put", pattern(6 * MiB))],
  ];

  it.each(longBodies)("a refused part of %s rejects the call with the refusal; no call is sent", async (_, start) => {
    page.shell.refusePart = (_request, index) => (index === 1 ? "staged bodies are over 1 GiB" : undefined);
    await expect(withFrames(start())).rejects.toBe("staged bodies are over 1 GiB");
    await settle();
    expect(page.shell.commands).toHaveLength(0);
  });

  // A send already scheduled (for the frame, or the next task) when a part is refused must not
  // ask for a part past the last.
  it.each(longBodies)("when the first part of %s is refused, the part waiting for the frame stays unsent", async (
    _,
    start,
  ) => {
    page.shell.refusePart = (_request, index) => (index === 0 ? "staged bodies are over 1 GiB" : undefined);
    await expect(start()).rejects.toBe("staged bodies are over 1 GiB");
    page.frame();
    await settle();
    expect(page.pageErrors).toEqual([]);
    expect(page.shell.parts).toHaveLength(1);
    expect(page.shell.commands).toHaveLength(0);
  });
});

describe("staged arguments", () => {
  it("added parts leave at once; the one call that takes the argument waits for them and names it", async () => {
    const { ipc, shell } = page;
    const total = 2.5 * MiB;
    const data = pattern(total);
    const staged = ipc.stage(total);
    shell.holdParts = true;
    const first = data.slice(0, 1.5 * MiB);
    staged.add(0, first);
    first.fill(0); // the caller may reuse its buffer once add returns
    staged.add(1.5 * MiB, data.subarray(1.5 * MiB));
    const token = shell.parts[0].name;
    expect(shell.parts.map(partLine)).toEqual([
      [token, "0", String(MiB), String(total)],
      [token, String(MiB), String(MiB / 2), String(total)],
      [token, String(1.5 * MiB), String(MiB), String(total)],
    ]);

    const result = ipc.invoke("attach", { name: "clip.wav", audio: staged });
    await settle();
    expect(shell.commands).toHaveLength(0);
    while (shell.held.length > 0) shell.release();
    await expect(result).resolves.toBeNull();
    const [call] = shell.calls;
    expect([call.format, call.query.get("token"), call.query.get("length"), call.partsUnanswered]).toEqual([
      "one",
      token,
      String(total),
      0,
    ]);
    expect(call.args).toEqual({ name: "clip.wav", audio: { __shellBlob: 0 } });
    expect(same(call.blobs[0], data)).toBe(true);

    // Taken once: another call gets only its name.
    await ipc.invoke("attach", { audio: staged });
    expect([shell.calls[1].format, shell.calls[1].args]).toEqual(["json", { audio: { __shellStaged: Number(token) } }]);
  });

  it.each([
    ["beside bytes", (staged: Staged) => ({ a: staged, b: u8(1) })],
    ["beside another staged argument", (staged: Staged) => ({ a: staged, b: page.ipc.stage(1) })],
  ])("a staged argument %s is refused, and stays for a later call", async (_, args) => {
    const staged = page.ipc.stage(2);
    staged.add(0, u8(1, 2));
    await expect(page.ipc.invoke("attach", args(staged))).rejects.toBe(
      "a staged argument must be the call's only binary one",
    );
    expect(page.shell.commands).toHaveLength(0);
    await page.ipc.invoke("attach", { a: staged });
    expect(page.shell.calls[0].blobs.map((b) => [...b])).toEqual([[1, 2]]);
  });

  it.each<[string, () => Staged]>([
    [
      "bytes",
      () => {
        const staged = page.ipc.stage(3);
        staged.add(0, u8(1, 2, 3));
        return staged;
      },
    ],
    ["a file", () => page.ipc.stageFile(new page.w.Blob(["abc"]))],
  ])("a refused part of staged %s is the refusal of the call that takes it", async (_, stage) => {
    page.shell.refusePart = () => "staged bodies are over 1 GiB";
    await expect(page.ipc.invoke("attach", { audio: stage() })).rejects.toBe("staged bodies are over 1 GiB");
    expect(page.shell.commands).toHaveLength(0);
  });

  it("abandon lets go of the body once its parts are answered; no call takes it after", async () => {
    const { ipc, shell } = page;
    shell.holdParts = true;
    const staged = ipc.stage(4);
    staged.add(0, u8(1, 2, 3, 4));
    const token = shell.parts[0].name;
    const abandoned = staged.abandon();
    await settle();
    expect(shell.requests).toHaveLength(1);
    shell.release();
    await abandoned;
    expect(shell.requests.map((r) => [r.name, r.query.toString()])).toEqual([
      [token, "offset=0&length=4&total=4"],
      [token, "abandon=1"],
    ]);
    shell.holdParts = false;
    await ipc.invoke("attach", { audio: staged });
    expect([shell.calls[0].format, shell.calls[0].args]).toEqual(["json", { audio: { __shellStaged: Number(token) } }]);
  });

  it("a staged file goes as the engine's download of its blob, named for its token and size", async () => {
    const { ipc, shell, w } = page;
    const blob = new w.Blob(["hello"]);
    const staged = ipc.stageFile(blob);
    const [announce] = shell.requests;
    const token = announce.name;
    expect([announce.route, announce.query.toString(), announce.body]).toEqual(["part", "file=1&total=5", null]);
    expect(shell.downloads).toEqual([{ href: "blob:zemta/1", name: `shell-stage-${token}-5` }]);
    expect(shell.objectURLs.get("blob:zemta/1")).toBe(blob);

    await ipc.invoke("import", { kind: "pdf", file: staged });
    const [call] = shell.calls;
    expect([call.format, call.query.get("token"), call.query.get("length")]).toEqual(["one", token, "5"]);
    expect(call.file).toBe(blob);
    expect(call.args).toEqual({ kind: "pdf", file: { __shellBlob: 0 } });
    expect(shell.revoked).toEqual(["blob:zemta/1"]);

    const other = ipc.stageFile(new w.Blob(["x"]));
    await other.abandon();
    expect(shell.requests.at(-1)!.query.toString()).toBe("abandon=1");
    expect(shell.revoked).toEqual(["blob:zemta/1", "blob:zemta/2"]);
  });
});

describe("answers", () => {
  // Bytes answers are ArrayBuffers of either realm.
  const asPlain = (v: unknown) =>
    Object.prototype.toString.call(v) === "[object ArrayBuffer]" ? [...new Uint8Array(v as ArrayBuffer)] : v;
  it.each([
    ["JSON", { json: { ok: [1, "二"] } }, { ok: [1, "二"] }],
    ["bytes as the body", { octets: [0, 255, 7] }, [0, 255, 7]],
  ])("%s resolves the call", async (_, answer, expected) => {
    page.shell.answers.set("get", () => answer);
    expect(asPlain(await page.ipc.invoke("get", {}))).toEqual(expected);
  });

  it("a refusal rejects the call with its text", async () => {
    page.shell.answers.set("save", () => ({ refuse: "command save: disk full" }));
    await expect(page.ipc.op("save", {})).rejects.toBe("command save: disk full");
  });

  const answer = Buffer.from(Array.from({ length: 20 }, (_, i) => (i * 37) & 255));
  const parts: [number, number][] = [
    [0, 7],
    [7, 5],
    [12, 8],
  ];
  it.each([
    ["all before the response, last first", [2, 1, 0], 3],
    ["all after the response, out of order", [1, 2, 0], 0],
    ["some before the response, the rest after", [2, 0, 1], 1],
  ])("a binary answer is reassembled with its parts %s", async (_, order, before) => {
    page.shell.answers.set("render", () => ({ bytes: answer, order: order.map((i) => parts[i]), before }));
    let settled = false;
    const result = page.ipc.invoke("render", {}).finally(() => (settled = true));
    await settle();
    expect(settled).toBe(before === 3);
    page.shell.deliverLater();
    expect(asPlain(await result)).toEqual([...answer]);
  });
});

describe("events, channels and closing", () => {
  it("an event reaches each listener of its name until removed; one that throws does not stop the rest", async () => {
    const { ipc } = page;
    const got: unknown[] = [];
    const first = ipc.addListener("deck.saved", (e) => {
      got.push(["first", e]);
      throw new Error("listener fault");
    });
    const second = ipc.addListener("deck.saved", (e) => got.push(["second", e]));
    ipc.addListener("deck.closed", (e) => got.push(["closed", e]));
    ipc.event("deck.saved", { id: 3 });
    ipc.event("nobody.listens", 1);
    expect(got).toEqual([
      ["first", { event: "deck.saved", id: first, payload: { id: 3 } }],
      ["second", { event: "deck.saved", id: second, payload: { id: 3 } }],
    ]);
    await settle(3);
    expect(page.pageErrors).toEqual([new Error("listener fault")]);
    ipc.removeListener("deck.saved", first);
    ipc.event("deck.saved", 4);
    expect(got.slice(2)).toEqual([["second", { event: "deck.saved", id: second, payload: 4 }]]);
  });

  it("a channel's messages reach its handler until it is unregistered", () => {
    const { ipc } = page;
    const one: unknown[] = [];
    const two: unknown[] = [];
    const a = ipc.registerChannel((m) => one.push(m));
    const b = ipc.registerChannel((m) => two.push(m));
    ipc.channel(b, "x");
    ipc.channel(a, { progress: 1 });
    ipc.channel(b, "y");
    ipc.unregisterChannel(a);
    ipc.channel(a, "late");
    expect([one, two]).toEqual([[{ progress: 1 }], ["x", "y"]]);
  });

  it("closing() resolves once every close handler has settled, also ones that throw or reject", async () => {
    const { ipc } = page;
    const ran: string[] = [];
    let finish!: () => void;
    ipc.addCloseHandler(() => {
      ran.push("throws");
      throw new Error("x");
    });
    ipc.addCloseHandler(() => (ran.push("rejects"), Promise.reject(new Error("y"))));
    ipc.addCloseHandler(() => new Promise<void>((resolve) => (finish = resolve)));
    const remove = ipc.addCloseHandler(() => ran.push("removed"));
    remove();
    let closed: boolean | "held" | undefined;
    const done = ipc.closing().then((value) => (closed = value));
    await settle(3);
    expect([closed, ran]).toEqual([undefined, ["throws", "rejects"]]);
    finish();
    await done;
    expect(closed).toBe(true);
  });

  // A hold keeps the window past the shell's bound: the close is answered "held" at once, and
  // released() once what is held has settled, saying whether the other handlers have too.
  it("a held close is answered at once, released once the hold settles, with whether every handler has", async () => {
    const { ipc } = page;
    let store!: () => void;
    let other!: () => void;
    ipc.addCloseHandler(() => ipc.holdClose(new Promise<void>((resolve) => (store = resolve))));
    ipc.addCloseHandler(() => new Promise<void>((resolve) => (other = resolve)));
    await expect(ipc.closing()).resolves.toBe("held");
    let released: boolean | undefined;
    void ipc.released().then((value) => (released = value));
    await settle(3);
    expect(released).toBeUndefined();
    store();
    await settle(3);
    expect(released).toBe(false);
    other();
    await expect(ipc.released()).resolves.toBe(true);
  });

  it.each([
    ["closing", () => void page.ipc.closing()],
    [
      "hidden",
      () => {
        Object.defineProperty(page.w.document, "hidden", { configurable: true, get: () => true });
        page.w.document.dispatchEvent(new page.w.Event("visibilitychange"));
      },
    ],
  ])("a body waiting for a frame goes on at once when the window is %s, the rest without timers", async (_, trigger) => {
    const { ipc, shell, counts } = page;
    const result = ipc.invoke("put", pattern(6 * MiB));
    await settle();
    expect(shell.parts).toHaveLength(1);
    counts.timers = 0;
    trigger();
    await settle();
    await expect(result).resolves.toBeNull();
    expect(shell.parts).toHaveLength(6);
    expect(shell.calls).toHaveLength(1);
    // Such a window slows timers down: the wait goes on by message, the rest as parts are answered.
    expect(counts.timers).toBe(0);
    expect(counts.messages).toBeGreaterThan(0);
  });
});

describe("drag region", () => {
  it.each([
    ["a press on the region starts a drag", "region", { detail: 1 }, "window.start_dragging"],
    ["the second press of a double-click toggles maximisation", "region", { detail: 2 }, "window.toggle_maximize"],
    ["a press with another button does nothing", "region", { button: 2 }, null],
    ["a press on a child of the region (a button in the title bar) does nothing", "child", {}, null],
    ["a press elsewhere does nothing", "other", {}, null],
  ])("%s", async (_, where, init, op) => {
    const { w, shell } = page;
    w.document.body.innerHTML =
      '<header data-shell-drag-region id="region"><button id="child">x</button></header><main id="other"></main>';
    const press = new w.MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0, ...init });
    w.document.getElementById(where).dispatchEvent(press);
    await settle(3);
    expect(shell.calls.map((c) => [c.route, c.name, c.args])).toEqual(op ? [["op", op, {}]] : []);
    expect(press.defaultPrevented).toBe(op !== null);
  });
});

describe("link clicks", () => {
  interface Link {
    href?: string;
    target?: string;
    init?: MouseEventInit;
    onChild?: boolean;
    pagePrevents?: boolean;
  }
  async function click(link: Link) {
    const { w, shell } = page;
    const a = w.document.createElement("a");
    if (link.href !== undefined) a.setAttribute("href", link.href);
    if (link.target !== undefined) a.target = link.target;
    a.innerHTML = "<span>open</span>";
    w.document.body.append(a);
    if (link.pagePrevents) a.addEventListener("click", (e: Event) => e.preventDefault());
    // Seen after the script's listener; then the click goes nowhere, as this window cannot navigate.
    let prevented: boolean | undefined;
    w.addEventListener("click", (e: Event) => {
      prevented = e.defaultPrevented;
      e.preventDefault();
    });
    const event = new w.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...link.init });
    (link.onChild ? a.firstChild : a).dispatchEvent(event);
    await settle(3);
    return { opened: shell.calls.map((c) => [c.route, c.name, c.args]), prevented };
  }

  it.each<[string, Link, string | null]>([
    ["a link to a new tab opens outside", { href: "https://example.org/a?b=1#c", target: "_blank" }, "https://example.org/a?b=1#c"],
    ["a ctrl-click opens outside", { href: "http://example.org/", init: { ctrlKey: true } }, "http://example.org/"],
    ["a shift-click on a mail address opens outside", { href: "mailto:team@example.org", init: { shiftKey: true } }, "mailto:team@example.org"],
    ["a phone number in a new tab opens outside", { href: "tel:+86-10-1234", target: "_blank" }, "tel:+86-10-1234"],
    ["a click inside the link counts as one on it", { href: "https://example.org/", target: "_blank", onChild: true }, "https://example.org/"],
    ["a plain click stays with the page", { href: "https://example.org/" }, null],
    ["a meta-click stays with the page", { href: "https://example.org/", target: "_blank", init: { metaKey: true } }, null],
    ["an alt-click stays with the page", { href: "https://example.org/", target: "_blank", init: { altKey: true } }, null],
    ["another button stays with the page", { href: "https://example.org/", target: "_blank", init: { button: 1 } }, null],
    ["a file address stays with the page", { href: "file:///tmp/deck.pdf", target: "_blank" }, null],
    ["a data address stays with the page", { href: "data:text/plain,x", target: "_blank" }, null],
    ["a link without an address stays with the page", { target: "_blank" }, null],
    ["a click the page has handled stays with the page", { href: "https://example.org/", target: "_blank", pagePrevents: true }, null],
  ])("%s", async (_, link, url) => {
    expect(await click(link)).toEqual({
      opened: url ? [["op", "opener.open_url", { url }]] : [],
      prevented: url !== null || link.pagePrevents === true,
    });
  });

  // Target keywords are ASCII case-insensitive: the engine opens _BLANK as a new window.
  it("a link to _BLANK is one to a new tab too", async () => {
    const { opened } = await click({ href: "https://example.org/", target: "_BLANK" });
    expect(opened).toEqual([["op", "opener.open_url", { url: "https://example.org/" }]]);
  });
});
