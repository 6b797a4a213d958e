// A small W3C WebDriver client: just the commands these tests use.

export class WebDriverError extends Error {
  constructor(status, body) {
    super(`WebDriver ${status}: ${body?.value?.error ?? ""} ${body?.value?.message ?? JSON.stringify(body)}`);
    this.status = status;
    this.code = body?.value?.error;
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities, timeoutMs = 60000) {
    const body = await request(base, "POST", "/session", { capabilities }, timeoutMs);
    return new Session(base, body.value.sessionId);
  }

  command(method, path, payload) {
    return request(this.base, method, `/session/${this.id}${path}`, payload).then((b) => b.value);
  }

  title() { return this.command("GET", "/title"); }
  url() { return this.command("GET", "/url"); }
  windowHandle() { return this.command("GET", "/window"); }
  windowHandles() { return this.command("GET", "/window/handles"); }
  switchToWindow(handle) { return this.command("POST", "/window", { handle }); }
  windowRect() { return this.command("GET", "/window/rect"); }
  setWindowRect(rect) { return this.command("POST", "/window/rect", rect); }
  refresh() { return this.command("POST", "/refresh", {}); }
  screenshot() { return this.command("GET", "/screenshot"); }
  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }
  // `script` is a function body; its last argument is the callback that ends it.
  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }
  // Runs an async function body in the page and returns what it resolves to, or throws what
  // it rejects with (as {rejected: value}).
  async evaluate(body, ...args) {
    const result = await this.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false,
           error: typeof error === "string" ? error : String(error?.message ?? error) }));`,
      args,
    );
    if (!result.ok) {
      const e = new Error(`page rejected: ${result.error}`);
      e.rejected = result.error;
      throw e;
    }
    return result.value;
  }
  timeouts(value) { return this.command("POST", "/timeouts", value); }
  async close() {
    try {
      await request(this.base, "DELETE", `/session/${this.id}`, undefined, 20000);
    } catch {
      // The program may already have ended.
    }
  }
}

async function request(base, method, path, payload, timeoutMs = 60000) {
  const response = await fetch(base + path, {
    method,
    headers: payload === undefined ? {} : { "Content-Type": "application/json" },
    body: payload === undefined ? undefined : JSON.stringify(payload),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  const body = text ? JSON.parse(text) : {};
  if (!response.ok) throw new WebDriverError(response.status, body);
  return body;
}
