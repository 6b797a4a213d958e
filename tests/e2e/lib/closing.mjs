// Closing the main window right after a change: the speaker types into a page's script in a
// workspace of about 1 MB, the window gets the close request of the window manager's close
// button a little later, and the program's next start must find the typed text stored. And
// closing it during a narrated talk: the next start must find the talk's record.
// Shared by the end-to-end test and scripts/measure-close.sh.

import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { APP_BINARY, eventually, launch, programPid, windowsOf } from "./harness.mjs";
import { deck, setUp, startTalk, status } from "./talk.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const CLOSE_WINDOW = process.env.ZEMTA_CLOSE_WINDOW;

export function storedDocument(home) {
  const db = join(home.dataDir, "workspace.sqlite3");
  const body = execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], {
    encoding: "utf8",
    maxBuffer: 64 << 20,
  });
  return body.trim() ? JSON.parse(body) : null;
}

// A talk history of about `bytes` of JSON: what a speaker's workspace grows to over many talks.
function history(bytes) {
  const slides = Array.from({ length: 12 }, (_, i) => ({
    title: `第 ${i + 1} 页`,
    script: `这一页讲述产品路线图中的第 ${i + 1} 个阶段，包括目标、负责人和时间安排。`.repeat(6),
  }));
  const one = (n) => ({
    id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
    projectId: "history",
    title: `第 ${n} 场分享`,
    startedAt: "2026-01-01T09:00:00.000Z",
    duration: 1800,
    events: slides.map((s, page) => ({ id: `e${n}-${page}`, at: page * 60, kind: "page", page, text: "", title: s.title })),
    slides,
    demo: false,
    mode: "live",
  });
  const size = Buffer.byteLength(JSON.stringify(one(0)));
  return Array.from({ length: Math.ceil(bytes / size) }, (_, n) => one(n));
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

async function openFirstProject(app) {
  const { session } = app;
  await eventually(() => session.evaluate(`return document.querySelector(".project-cover") !== null`), {
    what: "the library",
    timeoutMs: 60000,
  });
  await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
  await eventually(() => session.evaluate(`return document.querySelector(".script-editor") !== null`), {
    what: "the script editor",
    timeoutMs: 60000,
  });
}

/**
 * Starts the program on `home` and makes its workspace about `bytes` large (a talk history),
 * the first project on its first page. Gives the home ready for `closeRound`.
 */
export async function prepareWorkspace(home, bytes = 1 << 20) {
  const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
  try {
    await eventually(() => app.session.evaluate(`return (await window.__shellIpc.invoke("load_workspace")) !== null`), {
      what: "the stored seed",
      timeoutMs: 60000,
    });
    await app.session.evaluate(
      `const ipc = window.__shellIpc;
       const doc = await ipc.invoke("load_workspace");
       doc.projects[0].data.page = 0;
       doc.sessions = args[0];
       await ipc.invoke("save_workspace", { workspace: doc });
       return true;`,
      history(bytes),
    );
  } finally {
    await app.stop();
  }
  return Buffer.byteLength(JSON.stringify(storedDocument(home)));
}

// At the start of a frame, adds `marker` to the editor's text as one input event, then keeps the
// page's thread busy for `busyMs`: a close that comes meanwhile finds the change's save just
// begun, its first piece sent and the rest waiting for the next frame.
const CHANGE_THEN_BUSY = `
  const [marker, busyMs] = args;
  requestAnimationFrame(() => {
    const editor = document.querySelector(".script-editor");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(editor, editor.value + marker);
    editor.dispatchEvent(new Event("input", { bubbles: true }));
    const until = performance.now() + busyMs;
    while (performance.now() < until);
  });
  return true;`;

/**
 * One start of the program on `home`: types `marker` at the end of the first page's script,
 * waits `delayMs` after the typing returned, closes the main window as the close button does and
 * waits for the program to end. With `busyMs`, the marker comes as one input event after which
 * the page is busy that long, and the close comes `delayMs` into that time. Gives `shown`, the
 * script as the editor showed it at this start, and `stored`, whether the stored script ends
 * with the marker.
 */
export async function closeRound(home, marker, delayMs, { busyMs = 0 } = {}) {
  if (!CLOSE_WINDOW) throw new Error("ZEMTA_CLOSE_WINDOW is not set");
  const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
  let pid;
  let shown;
  try {
    pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const main = await eventually(() => windowsOf(pid).find((w) => w.name === "Zemta"), { what: "the main window" });
    await openFirstProject(app);
    const { session } = app;
    shown = await session.evaluate(`return document.querySelector(".script-editor").value`);
    if (busyMs > 0) {
      // The save made on opening has been answered: the change's save starts at once.
      await sleep(1500);
      await session.evaluate(CHANGE_THEN_BUSY, marker, busyMs);
    } else {
      const editor = (await session.command("POST", "/element", { using: "css selector", value: ".script-editor" }))[ELEMENT];
      await session.command("POST", `/element/${editor}/value`, { text: marker });
    }
    await sleep(delayMs);
    execFileSync(CLOSE_WINDOW, [main.id]);
    await eventually(() => !alive(pid), { what: "the program to end after the close", timeoutMs: 20000 });
  } finally {
    await app.stop();
  }
  const script = storedDocument(home).projects[0].data.slides[0].script;
  return { shown, stored: script.endsWith(marker) };
}

/**
 * Holds the write lock of `home`'s database from another connection for each of `holdsMs` in
 * turn, with `gapMs` between them, as another writer of the disk would: each save of the program
 * waits for the hold it meets (up to its busy time-out of 5 s). Resolves once the first hold is
 * taken, with a promise of the last one's end.
 */
export async function holdDatabase(home, holdsMs, gapMs = 300) {
  const cli = spawn("sqlite3", [join(home.dataDir, "workspace.sqlite3")], { stdio: ["pipe", "pipe", "inherit"] });
  let heard = "";
  let waiting = null;
  cli.stdout.on("data", (chunk) => {
    heard += chunk;
    if (waiting && heard.includes(waiting.word)) waiting.resolve();
  });
  const held = async (n) => {
    const word = `held-${n}`;
    const taken = new Promise((resolve) => (waiting = { word, resolve }));
    cli.stdin.write(`BEGIN IMMEDIATE;\nSELECT '${word}';\n`);
    await taken;
  };
  cli.stdin.write(".timeout 10000\n");
  await held(0);
  const released = (async () => {
    for (const [n, ms] of holdsMs.entries()) {
      if (n > 0) {
        await sleep(gapMs);
        await held(n);
      }
      await sleep(ms);
      cli.stdin.write("ROLLBACK;\n");
    }
    cli.stdin.end();
    await new Promise((resolve) => cli.on("close", resolve));
  })();
  return { released };
}

/**
 * One start of the program on `home`: sets up the deck and the speech connection to `serviceUrl`
 * (pcm16), starts the talk on the first page, closes the main window `delayMs` after the live
 * console showed (with `onPage`, after it showed that page), while the talk still runs, and
 * waits for the program to end. With `turnFirst`, the speaker turns to the next page just
 * before the close, after `beforeTurn` (given the home) has run. Gives `stored`,
 * the record at the front of the stored sessions when it is this talk's (a record made during
 * this start, ending with its end event), or null.
 */
export async function talkCloseRound(home, serviceUrl, delayMs, { onPage = 0, turnFirst = false, beforeTurn } = {}) {
  if (!CLOSE_WINDOW) throw new Error("ZEMTA_CLOSE_WINDOW is not set");
  const app = await launch({ binary: APP_BINARY, home: { ...home, dispose: () => {} } });
  const stored = existsSync(join(home.dataDir, "workspace.sqlite3")) ? storedDocument(home) : null;
  const before = new Set((stored?.sessions ?? []).map((s) => s.id));
  let pid;
  try {
    pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    await setUp(app, serviceUrl, "pcm16");
    const main = await eventually(() => windowsOf(pid).find((w) => w.name === "Zemta"), { what: "the main window" });
    await startTalk(app);
    if (onPage > 0)
      await eventually(
        () => app.session.evaluate(`return document.querySelector(".live-script")?.textContent === args[0]`, deck[onPage].script),
        { what: `the talk on page ${onPage + 1}` },
      );
    await sleep(delayMs);
    if (!/正在|已暂停/.test(await status(app.session))) throw new Error(`the talk was over before the close at ${delayMs} ms`);
    if (turnFirst) {
      await beforeTurn?.(home);
      await app.session.evaluate(`document.querySelector('[aria-label="下一页"]').click(); return true;`);
    }
    execFileSync(CLOSE_WINDOW, [main.id]);
    await eventually(() => !alive(pid), { what: "the program to end after the close", timeoutMs: 20000 });
  } finally {
    await app.stop();
  }
  const front = storedDocument(home).sessions[0];
  const ours = front && !before.has(front.id) && front.mode === "本机主讲" && front.events.at(-1)?.kind === "end";
  return { stored: ours ? front : null };
}

