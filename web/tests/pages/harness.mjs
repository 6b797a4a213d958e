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
    has_credential: (args) => state.credentials.includes(args.id),
    save_credential: (args) => {
      if (!state.credentials.includes(args.id)) state.credentials.push(args.id);
      return null;
    },
    save_workspace: (args) => {
      if (state.failSaves) throw "本地数据读写失败：磁盘已满";
      state.stored = state.recordArgs ? copy(args.workspace) : args.workspace;
      return null;
    },
  };
  const ipc = {
    invoke: async (command, args) => {
      state.calls.push({ command, at: performance.now(), args: state.recordArgs ? copy(args) : undefined });
      if (command === "save_workspace") performance.mark("save_workspace issued");
      const delay = state.delays[`${command}:${args?.id ?? args?.connectionId ?? ""}`] ?? state.delays[command];
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      const reply = state.replies[command];
      if (reply) {
        if ("error" in reply) throw reply.error;
        return copy(reply.value);
      }
      const answer = answers[command];
      if (!answer) throw `unknown command ${command}`;
      return answer(args ?? {});
    },
    op: async (operation, args) => {
      state.ops.push({ operation, args: copy(args) });
      if (state.failOps.includes(operation)) throw `${operation} failed`;
      return null;
    },
    registerChannel: () => 1,
    unregisterChannel: () => {},
    addListener: () => 1,
    removeListener: () => {},
  };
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
// With `shell: false` the page runs as in a plain browser, on its preview path.
export async function openPage(
  context,
  origin,
  config = {},
  { path = "/", viewport = { width: 1440, height: 940 }, shell = true } = {},
) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(shell ? fakeShell : previewProbe, config);
  await page.goto(origin + path);
  page.problems = async () => [...problems, ...(await page.evaluate(() => window.__fake.violations))];
  page.calls = (command) =>
    page.evaluate((name) => window.__fake.calls.filter((call) => !name || call.command === name), command);
  page.stored = () => page.evaluate(() => window.__fake.stored);
  return page;
}
