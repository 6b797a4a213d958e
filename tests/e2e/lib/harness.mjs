// Starts the real program under WebKitWebDriver with a temporary HOME. The D-Bus session (and
// so the private keyring) and the display come from the environment: run the tests under
// scripts/with-keyring.sh and xvfb-run, as scripts/test.sh does.

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Session } from "./webdriver.mjs";

export const IDENTIFIER = "app.zemta.workbench";

// The program with the front end's build embedded, and the same program with the test page.
export const APP_BINARY = process.env.ZEMTA_BINARY;
export const FIXTURE_BINARY = process.env.ZEMTA_FIXTURE_BINARY;
const DRIVER = process.env.ZEMTA_WEBDRIVER ?? "WebKitWebDriver";

// A temporary HOME with its XDG folders; removed by `dispose`, or moved into
// $ZEMTA_E2E_KEEP_HOMES (a folder on the temporary folder's file system, so modes stay as they
// are) for scripts/sweep-secrets.sh.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "zemta-e2e-"));
  const home = join(root, "home");
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
  };
  mkdirSync(home, { recursive: true });
  return {
    root,
    env,
    dataDir: join(env.XDG_DATA_HOME, IDENTIFIER),
    configDir: join(env.XDG_CONFIG_HOME, IDENTIFIER),
    dispose: () => {
      const keep = process.env.ZEMTA_E2E_KEEP_HOMES;
      if (!keep) return rmSync(root, { recursive: true, force: true });
      mkdirSync(keep, { recursive: true });
      renameSync(root, join(keep, basename(root)));
    },
  };
}

export function childEnv(home) {
  const env = { ...process.env, ...home.env };
  // Software rendering keeps Xvfb runs stable.
  env.WEBKIT_DISABLE_DMABUF_RENDERER ??= "1";
  env.LIBGL_ALWAYS_SOFTWARE ??= "1";
  return env;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Ends the driver and everything it started (the program and WebKit's helper processes): they
// share the driver's process group. A program left behind would keep the driver's output pipes,
// and with them this test process, alive.
function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// Starts are taken one at a time across test processes. Both this harness and the driver pick
// their ports by binding port 0 and letting go of it; two starts at once can pick the same port,
// and a driver then talks to another test's program.
const LAUNCH_LOCK = join(tmpdir(), `zemta-e2e-launch-${process.getuid?.() ?? 0}.lock`);

// A lock folder without its pid is being taken (or was, by a test that died at that moment).
function holderAlive() {
  try {
    const pid = Number(readFileSync(join(LAUNCH_LOCK, "pid"), "utf8"));
    if (!pid) return true; // being written
    process.kill(pid, 0);
    return true;
  } catch (e) {
    if (e.code === "ENOENT") {
      try {
        return Date.now() - statSync(LAUNCH_LOCK).mtimeMs < 10000;
      } catch {
        return false;
      }
    }
    return e.code !== "ESRCH";
  }
}

// Let go of at once and whole: renamed away first, so no other test sees a lock half removed
// (and takes it, or removes one it just took). Never throws: the start it guarded has succeeded,
// and its program must not be left behind unstopped.
function releaseLaunchLock() {
  const gone = `${LAUNCH_LOCK}.${process.pid}.${Date.now()}`;
  try {
    renameSync(LAUNCH_LOCK, gone);
    rmSync(gone, { recursive: true, force: true });
  } catch {
    // already taken away as stale
  }
}

async function withLaunchLock(body) {
  const end = Date.now() + 300000;
  for (;;) {
    try {
      mkdirSync(LAUNCH_LOCK);
      writeFileSync(join(LAUNCH_LOCK, "pid"), String(process.pid));
      break;
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
      if (!holderAlive()) releaseLaunchLock();
      else if (Date.now() > end) throw new Error("timed out waiting for another test's start");
      else await sleep(50);
    }
  }
  try {
    return await body();
  } finally {
    releaseLaunchLock();
  }
}

// The program reports a second automation session when a driver reached the wrong program.
const WRONG_PEER = /already has an active automation session/;

// Whether a process of the child's group still runs (zombies waiting to be reaped do not count).
function groupAlive(child) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(pgrp) === child.pid && state !== "Z") return true;
  }
  return false;
}

async function launchOnce({ binary, args, home }) {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
    env: childEnv(home),
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let log = "";
  driver.stdout.on("data", (d) => (log += d));
  driver.stderr.on("data", (d) => (log += d));
  const exited = new Promise((r) => driver.once("exit", r));
  // Kills whatever of the group is left and lets go of the driver's pipes.
  const release = async () => {
    killGroup(driver, "SIGKILL");
    await exited;
    driver.stdout.destroy();
    driver.stderr.destroy();
  };
  const base = `http://127.0.0.1:${port}`;
  let session;
  try {
    for (let i = 0; ; i++) {
      try {
        const status = await fetch(base + "/status").then((r) => r.json());
        if (status.value?.ready) break;
      } catch {
        // not listening yet
      }
      if (i > 400) throw new Error("WebKitWebDriver did not start");
      await sleep(50);
    }
    session = await Session.create(base, {
      alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
    }, 90000);
    await session.timeouts({ script: 60000, pageLoad: 60000 });
    await eventually(async () => {
      if (WRONG_PEER.test(log)) throw Object.assign(new Error("a driver reached the wrong program"), { fatal: true });
      return (await session.execute("return document.readyState")) === "complete";
    }, { what: "the first page to load", timeoutMs: 60000 });
  } catch (e) {
    await release();
    throw new Error(`${e?.message ?? e}\n--- driver log ---\n${log}`, { cause: e });
  }
  const stop = async () => {
    await session.close();
    // The driver ends the program; WebKit's helpers then write out what they hold (local
    // storage among it) and end by themselves. Only what is left after a grace period is killed.
    driver.kill("SIGTERM");
    const end = Date.now() + 15000;
    while (groupAlive(driver) && Date.now() < end) await sleep(50);
    await release();
  };
  return { session, stop, driverPid: driver.pid, log: () => log };
}

// Launches `binary` under a fresh WebKitWebDriver and opens a session on its first window.
// Returns { session, home, stop }. A start that fails before the first page has loaded (the
// driver's handshake with the program can stall on a loaded machine) is tried again from scratch.
export async function launch({ binary = FIXTURE_BINARY, args = [], home } = {}) {
  if (!binary) throw new Error("ZEMTA_FIXTURE_BINARY / ZEMTA_BINARY is not set");
  const own = home === undefined;
  const attempts = 3;
  for (let attempt = 1; ; attempt++) {
    const current = own ? makeHome() : home;
    try {
      const started = await withLaunchLock(() => launchOnce({ binary, args, home: current }));
      const stop = async () => {
        await started.stop();
        // The program's and the driver's output, kept with the HOME for the secrets sweep.
        if (process.env.ZEMTA_E2E_KEEP_HOMES) writeFileSync(join(current.root, "driver.log"), started.log(), { flag: "a" });
        current.dispose();
      };
      return { ...started, home: current, stop };
    } catch (e) {
      if (own) current.dispose();
      if (attempt === attempts) throw e;
      console.error(`launch attempt ${attempt} failed, trying again: ${e.message}`);
    }
  }
}

// Polls `probe` until it returns a truthy value.
export async function eventually(probe, { timeoutMs = 30000, what = "condition" } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      if (e?.fatal) throw e;
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last}`);
    await sleep(100);
  }
}

// Runs the program directly (no driver) and collects its exit status and stderr.
// `env` entries override the environment; an undefined value removes the variable.
export function runDirect(binary, home, { timeoutMs = 60000, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const merged = { ...childEnv(home), ...env };
    for (const [key, value] of Object.entries(merged)) if (value === undefined) delete merged[key];
    const child = spawn(binary, [], { env: merged, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${binary} did not end within ${timeoutMs} ms; stderr: ${stderr}`));
    }, timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

// The program's process: the one child of the driver.
export function programPid(driverPid) {
  for (const task of readdirSync(`/proc/${driverPid}/task`)) {
    const children = readFileSync(`/proc/${driverPid}/task/${task}/children`, "utf8").trim();
    if (children) return Number(children.split(/\s+/)[0]);
  }
  return undefined;
}

// The WebKit web processes of the program `pid` (one a window's page).
export function webProcesses(pid) {
  const found = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${child}/comm`, "utf8").trim().startsWith("WebKitWebProces")) found.push(Number(child));
      } catch {
        // already gone
      }
    }
  }
  return found;
}

// Viewable top-level X windows of one process, as [{ id, name, width, height }].
export function windowsOf(pid) {
  const tree = execFileSync("xwininfo", ["-root", "-children"], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "ignore"],
  });
  const found = [];
  for (const line of tree.split("\n")) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "([^"]*)":.*?\s(\d+)x(\d+)\+/);
    if (!m) continue;
    const [, id, name, width, height] = m;
    let owner;
    try {
      // A window may vanish between the listing and these queries.
      const quiet = { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] };
      if (!/Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", id], quiet))) continue;
      owner = Number(execFileSync("xprop", ["-id", id, "_NET_WM_PID"], quiet).split("=")[1]);
    } catch {
      continue;
    }
    if (owner === pid) found.push({ id, name, width: Number(width), height: Number(height) });
  }
  return found;
}
