// Serves the built dist/ on loopback under the program's page policy and drives it in Debian's
// chromium with an in-memory native side standing in for the desktop shell's IPC.
import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = fileURLToPath(new URL("../../dist/", import.meta.url));

export const policy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' blob: data:",
  "font-src 'self'",
  "connect-src 'self' shell-ipc:",
  "worker-src 'self' blob:",
  "media-src 'self' blob:",
  "object-src 'none'",
  "base-uri 'self'",
].join("; ");

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

export async function serveDist() {
  const server = createServer(async (request, response) => {
    let path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname));
    if (path === "/") path = "/index.html";
    let body;
    try {
      body = await readFile(join(dist, path));
    } catch {
      path = "/index.html";
      body = await readFile(join(dist, path));
    }
    const headers = { "Content-Type": types[extname(path)] ?? "application/octet-stream" };
    if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Runs in the page before any of its scripts: the shell's IPC object, answering from memory.
export function fakeShell(config) {
  const state = {
    stored: config.stored,
    calls: [],
    violations: [],
    failSaves: config.failSaves ?? false,
    recordArgs: config.recordArgs ?? true,
    failListen: config.failListen ?? false,
    presentation: config.presentation,
    holdPresentation: config.holdPresentation ?? false,
    // The settings pages' commands: ids with a stored credential; fixed answers by command
    // ({value} or {error}); delays in ms by "command" or "command:id"; operations the shell ran
    // and the ones that fail. All can be changed from a test through window.__fake.
    credentials: config.credentials ?? [],
    replies: config.replies ?? {},
    delays: config.delays ?? {},
    ops: [],
    failOps: config.failOps ?? [],
  };
  window.__fake = state;
  document.addEventListener("securitypolicyviolation", (event) =>
    state.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
  );
  const copy = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
  // The first render of the library after load_workspace answered, for the speed figures.
  new MutationObserver((_, observer) => {
    if (state.answeredAt === undefined || !document.querySelector(".projects-grid .project-card")) return;
    state.firstRenderMs = performance.now() - state.answeredAt;
    performance.measure("first library render", { start: state.answeredAt });
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
  const answers = {
    load_workspace: () => {
      const answer = state.stored === undefined ? null : copy(state.stored);
      state.answeredAt = performance.now();
      performance.mark("load_workspace answered");
      return answer;
    },
    save_credential: (args) => {
      if (!state.credentials.includes(args.id)) state.credentials.push(args.id);
      return null;
    },
    save_workspace: (args) => {
      if (state.failSaves) throw "本地数据读写失败：磁盘已满";
      state.stored = state.recordArgs ? copy(args.workspace) : args.workspace;
      return null;
    },
    // PDFs by asset id, as the native store keeps them; `config.pdfs` preloads them as Base64.
    save_pdf: (args) => {
      const bytes = new Uint8Array(args.bytes);
      if (bytes.length > 100 * 1024 * 1024) throw "PDF 文件不能超过 100 MB";
      if (String.fromCharCode(...bytes.subarray(0, 5)) !== "%PDF-") throw "文件不是有效的 PDF";
      state.pdfs[args.id] = bytes;
      return null;
    },
    load_pdf: (args) => {
      const bytes = state.pdfs[args.id];
      if (!bytes) throw "PDF 文件不存在";
      return bytes.slice().buffer;
    },
    update_presentation: (args) => {
      state.presentation = copy(args.payload);
      return null;
    },
    // With `holdPresentation` the answer waits for window.__fake.releasePresentation().
    get_presentation: () =>
      state.holdPresentation
        ? new Promise((resolve) => (state.releasePresentation = () => resolve(copy(state.presentation ?? null))))
        : copy(state.presentation ?? null),
    open_presentation: () => {
      state.opened = (state.opened ?? 0) + 1;
      return null;
    },
    // A stand-in model: answers exactly the length the prompt asks for, unless a test replaces
    // this answer (window.__fake.answers.complete_text = ...).
    complete_text: (args) => {
      const asked = /正文目标约 (\d+) 字/.exec(args.messages.at(-1).content);
      const target = asked ? Number(asked[1]) : 50;
      return "讲".repeat(target);
    },
  };
  state.answers = answers;
  state.pdfs = {};
  for (const [id, base64] of Object.entries(config.pdfs ?? {}))
    state.pdfs[id] = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  // Events to the page: a test delivers one with window.__fake.emit(name, payload).
  const listeners = new Map();
  let nextListener = 1;
  state.emit = (event, payload) => {
    for (const [id, entry] of listeners) if (entry.event === event) entry.handler({ event, id, payload });
  };
  const recorded = (command, args) => {
    if (!state.recordArgs) return undefined;
    if (command === "save_pdf") return { id: args.id, size: args.bytes.length };
    return copy(args);
  };
  // Speech jobs: each start_speech plays the next entry of `config.speech` (the last repeats)
  // into its channel: {chunks (Base64 texts), firstDelayMs, gapMs, error, refuse}. With
  // `speech: "manual"` the test sends each message itself through __fake.send.
  const channels = new Map();
  let nextChannel = 1;
  state.jobs = [];
  state.send = (index, message) => channels.get(state.jobs[index].channel)?.(message);
  const playJob = async (job, plan) => {
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    await wait(plan.firstDelayMs ?? 0);
    for (const [i, data] of (plan.chunks ?? []).entries()) {
      if (job.cancelled) return;
      if (i > 0 && plan.gapMs) await wait(plan.gapMs);
      if (job.cancelled) return;
      channels.get(job.channel)?.({ kind: "audio", data });
    }
    if (job.cancelled) return;
    const closing = plan.error ? { kind: "error", message: plan.error } : { kind: "done", firstChunkMs: plan.providerMs ?? 40 };
    channels.get(job.channel)?.(closing);
  };
  Object.assign(answers, {
    has_credential: (args) => {
      if (config.credentialFailure) throw config.credentialFailure;
      return state.credentials.includes(args.id);
    },
    start_speech: (args) => {
      const plans = Array.isArray(config.speech) ? config.speech : [config.speech ?? {}];
      const plan = plans[Math.min(state.jobs.length, plans.length - 1)];
      if (plan?.refuse) throw plan.refuse;
      const job = { requestId: args.requestId, text: args.text, voice: args.voice, channel: copy(args.events).__shellChannel, cancelled: false };
      state.jobs.push(job);
      if (config.speech !== "manual") playJob(job, plan);
      return null;
    },
    cancel_speech: (args) => {
      for (const job of state.jobs) if (job.requestId === args.requestId) job.cancelled = true;
      return null;
    },
  });
  // Staged arguments as the shell keeps them: each part's bytes taken when it is added, and the
  // whole handed to the call that passes it.
  const stagedBytes = new WeakMap();
  const unstage = (args) =>
    args && Object.fromEntries(Object.entries(args).map(([key, value]) => [key, stagedBytes.get(value) ?? value]));
  const ipc = {
    stage: (total) => {
      const bytes = new Uint8Array(total);
      const staged = Object.freeze({ add: (offset, part) => bytes.set(part, offset), abandon: async () => {} });
      stagedBytes.set(staged, bytes);
      return staged;
    },
    invoke: async (command, given) => {
      const args = unstage(given);
      state.calls.push({ command, at: performance.now(), args: recorded(command, args ?? {}) });
      if (command === "save_workspace") performance.mark("save_workspace issued");
      const delay = state.delays[`${command}:${args?.id ?? args?.connectionId ?? ""}`] ?? state.delays[command];
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      const reply = state.replies[command];
      if (reply) {
        if ("error" in reply) throw reply.error;
        return copy(reply.value);
      }
      const answer = state.answers[command];
      if (!answer) throw `unknown command ${command}`;
      return answer(args ?? {});
    },
    invokeJson: async (command, json) => {
      const at = performance.now();
      // Without recorded arguments a save keeps its text as sent, as the native side does: the
      // speed figures then leave out a parse that the real program never makes in the page.
      if (!state.recordArgs && command === "save_workspace" && state.answers.save_workspace === answers.save_workspace) {
        state.calls.push({ command, at });
        performance.mark("save_workspace issued");
        if (state.failSaves) throw "本地数据读写失败：磁盘已满";
        state.storedJson = json;
        return null;
      }
      return ipc.invoke(command, JSON.parse([].concat(json).join("")));
    },
    op: async (operation, args) => {
      state.ops.push({ operation, args: copy(args) });
      if (state.failListen && operation === "event.listen") throw "event.listen refused";
      if (state.failOps.includes(operation)) throw `${operation} failed`;
      return null;
    },
    registerChannel: (handler) => {
      const id = nextChannel++;
      channels.set(id, handler);
      return id;
    },
    unregisterChannel: (id) => channels.delete(id),
    addListener: (event, handler) => {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return id;
    },
    removeListener: (_event, id) => listeners.delete(id),
    addCloseHandler: (handler) => {
      closeHandlers.add(handler);
      return () => closeHandlers.delete(handler);
    },
    closing: () => Promise.allSettled([...closeHandlers].map((handler) => handler())).then(() => true),
  };
  const closeHandlers = new Set();
  Object.defineProperty(window, "__shellIpc", { value: Object.freeze(ipc) });
}

function previewProbe() {
  const state = { violations: [], calls: [] };
  window.__fake = state;
  document.addEventListener("securitypolicyviolation", (event) =>
    state.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
  );
}

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), "zemta-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page with the given native state and collects console errors and policy violations.
// With `shell: false` the page runs as in a plain browser, on its preview path; `platform` is
// the platform name the page reads (the machine's own when not given). With
// `canvasFilters: false` the 2D context has no `filter`, as in the desktop program's web engine.
export async function openPage(
  context,
  origin,
  config = {},
  {
    path = "/",
    viewport = { width: 1440, height: 940 },
    shell = true,
    platform,
    canvasFilters = true,
  } = {},
) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  // The screen of the end-to-end runs (Xvfb's), not the view's size, which headless chromium
  // reports: no page is drawn wider than its screen.
  await page.addInitScript(() => {
    for (const [side, size] of [["width", 1920], ["height", 1080]]) Object.defineProperty(Screen.prototype, side, { get: () => size });
  });
  if (!canvasFilters) await page.addInitScript(() => delete CanvasRenderingContext2D.prototype.filter);
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(shell ? fakeShell : previewProbe, config);
  if (platform) await page.addInitScript((name) => Object.defineProperty(Navigator.prototype, "platform", { get: () => name }), platform);
  await page.goto(origin + path);
  page.problems = async () => [...problems, ...(await page.evaluate(() => window.__fake.violations))];
  page.calls = (command) =>
    page.evaluate((name) => window.__fake.calls.filter((call) => !name || call.command === name), command);
  page.stored = () =>
    page.evaluate(() => (window.__fake.storedJson ? JSON.parse([].concat(window.__fake.storedJson).join("")).workspace : window.__fake.stored));
  return page;
}
