// Typing in the script editor of the real program, with the save queue's figures:
// - a 5.9 MB document: keystroke → save_workspace issued (the page's fetch of the command, or of
//   its first piece), and keystroke → the start of the frame that draws it,
//   median and p95, over the keys that found no save under way (a save waits for the one before
//   it, and one of this size takes the native side about a second here, so keys come 1.5 s
//   apart by default);
// - a 24 MiB document, 10 keys a second for 10 s: last key → stored in the database.
// ZEMTA_BASELINE_BINARY, when set, is measured the same way right after, for a side-by-side run.
// Run: bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
//        env ZEMTA_BINARY=build/src/zemta node bench/workspace/save_bench.mjs
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { eventually, launch, makeHome } from "../../tests/e2e/lib/harness.mjs";
import { bigDocument } from "../../web/tests/pages/bench-doc.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const keys = Number(process.env.ZEMTA_BENCH_KEYS ?? 20);
const gapMs = Number(process.env.ZEMTA_BENCH_GAP_MS ?? 1500);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${sorted.length})`;
}

// The 5.9 MB document of the page benchmarks, grown with more history to about `bytes`.
function documentOf(bytes) {
  const doc = bigDocument();
  const sessions = doc.sessions;
  let size = Buffer.byteLength(JSON.stringify(doc));
  for (let i = 0; size < bytes; i++) {
    const copy = { ...sessions[i % sessions.length], id: `bench-${i}` };
    sessions.push(copy);
    size += Buffer.byteLength(JSON.stringify(copy)) + 1;
  }
  return doc;
}

const readStored = (db) =>
  JSON.parse(execFileSync("sqlite3", [db, "SELECT body FROM workspace WHERE id=1"], { encoding: "utf8", maxBuffer: 1 << 30 }));

// Starts `binary` once to create its database, stores `doc` in it, and starts it again on the
// first project's script editor.
async function openOn(binary, doc) {
  const home = makeHome();
  const keep = { ...home, dispose: () => {} };
  const db = join(home.dataDir, "workspace.sqlite3");
  let app = await launch({ binary, home: keep });
  await eventually(() => app.session.evaluate(`return !!document.querySelector(".project-cover")`), { what: "the library" });
  await app.stop();
  const file = join(home.root, "doc.json");
  writeFileSync(file, JSON.stringify(doc));
  execFileSync("sqlite3", [db, `UPDATE workspace SET body=CAST(readfile('${file}') AS TEXT) WHERE id=1`]);
  app = await launch({ binary, home: keep });
  const s = app.session;
  await eventually(() => s.evaluate(`return !!document.querySelector(".project-cover")`), { what: "the library", timeoutMs: 120000 });
  await s.evaluate(`document.querySelector(".project-cover").click(); return true`);
  await eventually(() => s.evaluate(`return !!document.querySelector(".script-editor")`), { what: "the editor" });
  const editor = (await s.command("POST", "/element", { using: "css selector", value: ".script-editor" }))[ELEMENT];
  // Keys as they reach the page, the frame that draws each, and each save as the page hands it
  // to the shell's transport. A long save goes ahead in parts (part/<token>?offset=…, the last
  // with &total=) and then its call names the token: here every body sent ahead is a save's, so
  // a save is issued with its first part (or its call, when it goes whole), and under way until
  // its call has been answered.
  await s.evaluate(`
    window.__keys = [];
    window.__frames = [];
    window.__saves = [];
    window.__sent = [];
    window.__allSent = [];
    let underWay = 0;
    document.addEventListener("keydown", () => window.__keys.push({ at: performance.now(), idle: underWay === 0 }), true);
    document.addEventListener("input", () => requestAnimationFrame(() => window.__frames.push(performance.now())), true);
    const fetch = window.fetch;
    // Tokens whose first part was seen: a save already on its way when this was set up is not.
    const counted = new Set();
    window.fetch = function (input, init) {
      const url = String(input);
      const part = /\\/part\\/(\\d+)\\?offset=(\\d+)&length=\\d+(&total=)?/.exec(url);
      const save = url.includes("cmd/save_workspace");
      const token = part ? part[1] : /[?&]token=(\\d+)/.exec(url)?.[1];
      const first = part ? part[2] === "0" : save && token === undefined;
      if (first) {
        window.__saves.push(performance.now());
        underWay++;
        if (part) counted.add(token);
      }
      const call = fetch.call(this, input, init);
      // When fetch has taken the body: the page's thread is free again.
      if (first) window.__sent.push(performance.now());
      if ((part && part[3]) || (save && first)) window.__allSent.push(performance.now());
      if (save && (first || counted.delete(token))) call.catch(() => {}).finally(() => underWay--);
      return call;
    };
    return true;`);
  await sleep(1000);
  const type = (key) => s.command("POST", `/element/${editor}/value`, { text: key });
  const stop = async () => {
    await app.stop();
    home.dispose();
  };
  return { s, db, type, stop };
}

async function keystrokeToSave(binary) {
  const app = await openOn(binary, bigDocument());
  try {
    for (let i = 0; i < keys; i++) {
      await app.type(i % 2 ? "a" : "b");
      await sleep(gapMs);
    }
    await sleep(2000);
    const [issued, taken, allTaken, frames] = await app.s.evaluate(`
      const idle = window.__keys.filter((k) => k.idle);
      const after = (list) => idle.map((k) => list.find((s) => s >= k.at) - k.at).filter((v) => Number.isFinite(v));
      return [after(window.__saves), after(window.__sent), after(window.__allSent), after(window.__frames)];`);
    return (
      `${stats(issued)} of ${keys} keys; until fetch has taken the body (its first piece): ${stats(taken)}; ` +
      `its last piece: ${stats(allTaken)}; the frame drawing the key starts: ${stats(frames)}`
    );
  } finally {
    await app.stop();
  }
}

async function lastKeyStored(binary) {
  const doc = documentOf(24 * 1024 * 1024 - 256 * 1024);
  const app = await openOn(binary, doc);
  try {
    const typed = "abcdefghij".repeat(10);
    const begin = Date.now();
    for (let i = 0; i < typed.length; i++) {
      const wait = begin + i * 100 - Date.now();
      if (wait > 0) await sleep(wait);
      await app.type(typed[i]);
    }
    const lastKey = Date.now();
    const lag = (lastKey - begin) / (typed.length - 1);
    const storedAt = await eventually(
      () => readStored(app.db).projects.some((p) => p.data.slides.some((slide) => slide.script.endsWith(typed))) && Date.now(),
      { what: "the last key stored", timeoutMs: 120000 },
    );
    const saves = await app.s.evaluate(`return window.__saves.length`);
    return `${storedAt - lastKey} ms (target ≤ 3000 ms; a key every ${lag.toFixed(0)} ms, ${saves} saves sent)`;
  } finally {
    await app.stop();
  }
}

const binaries = [["ours", process.env.ZEMTA_BINARY]];
if (process.env.ZEMTA_BASELINE_BINARY) binaries.push(["baseline", process.env.ZEMTA_BASELINE_BINARY]);
console.log(`5.9 MB document, a key every ${gapMs} ms: keystroke → save_workspace issued, no save under way (target: median < 16 ms, p95 < 50 ms)`);
for (const [name, binary] of binaries) console.log(`  ${name}: ${await keystrokeToSave(binary)}`);
console.log(`24 MiB document, 10 keys a second for 10 s: last key → stored in the database`);
for (const [name, binary] of binaries) console.log(`  ${name}: ${await lastKeyStored(binary)}`);
