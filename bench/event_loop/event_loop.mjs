// How long the native event loop is held while big documents are saved, measured from outside
// with the real program (its own front end, under WebKitWebDriver): the audience window calls
// get_presentation back to back, a synchronous command answered on the event loop, while the
// main window
//   - saves a 24,000,000-byte document three times ("saves"),
//   - does nothing for a while ("no save"),
//   - sends the same bytes three times in a form the shell refuses without reading them
//     ("refused unread": WebKit's own share of receiving the body, the floor).
// The longest round trip of each phase is how long the loop was held at most. Run inside the
// keyring session and under Xvfb: bench/event_loop/run.sh does both.
//
//   ZEMTA_BINARY=build/src/zemta node bench/event_loop/event_loop.mjs

import { APP_BINARY, eventually, launch } from "../../tests/e2e/lib/harness.mjs";
import { PAGE_DOCUMENTS } from "../lib/documents.mjs";

const DOCUMENT_BYTES = 24_000_000;
const ENDPOINT = "shell-ipc://localhost/cmd/save_workspace?body=";

// The main window builds the call body once: a document shaped like a real workspace (projects
// of twelve slides with Chinese scripts), padded to exactly DOCUMENT_BYTES of compact JSON.
const MAKE_BODY = `${PAGE_DOCUMENTS}
  const [target] = args;
  const doc = { pad: "", projects: [], sessions: [] };
  let size = bytes(doc);
  for (let n = 0; ; n++) {
    const next = project(n);
    const added = bytes(next) + (doc.projects.length ? 1 : 0);
    if (size + added > target) break;
    size += added;
    doc.projects.push(next);
  }
  doc.pad = "x".repeat(target - size);
  const text = JSON.stringify(doc);
  window.__body = '{"workspace":' + text + '}';
  return enc.encode(text).length;`;

// The main window's part of a phase; resolves with its own round trips (ms).
const ACTIONS = {
  "no save": `await new Promise((r) => setTimeout(r, 3000)); return [];`,
  saves: `
    const times = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const res = await fetch("${ENDPOINT}json", { method: "POST", body: window.__body });
      const text = await res.text();
      if (!res.ok || text !== "null") throw "save failed: " + res.status + " " + text;
      times.push(performance.now() - t0);
    }
    return times;`,
  "refused unread": `
    const times = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const res = await fetch("${ENDPOINT}unread", { method: "POST", body: window.__body });
      const text = await res.text();
      if (res.ok || !text.includes("unknown call body format")) throw "not refused: " + text;
      times.push(performance.now() - t0);
    }
    return times;`,
};

const START_LOOP = `
  window.__rt = [];
  window.__run = true;
  window.__loop = (async () => {
    while (window.__run) {
      const t0 = performance.now();
      await window.__shellIpc.invoke("get_presentation", {});
      window.__rt.push(performance.now() - t0);
    }
  })();
  return true;`;
const STOP_LOOP = `window.__run = false; await window.__loop; return window.__rt;`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => x.toFixed(1);

async function main() {
  const app = await launch({ binary: process.env.ZEMTA_BINARY ?? APP_BINARY });
  const s = app.session;
  try {
    await s.timeouts({ script: 600000, pageLoad: 60000 });
    const main = await s.windowHandle();
    const bytes = await s.evaluate(MAKE_BODY, DOCUMENT_BYTES);
    if (bytes !== DOCUMENT_BYTES) throw new Error(`document of ${bytes} bytes`);
    await s.evaluate(`await window.__shellIpc.invoke("open_presentation", {});`);
    const audience = await eventually(async () => (await s.windowHandles()).find((h) => h !== main),
      { what: "the audience window" });
    await s.switchToWindow(audience);
    await eventually(() => s.execute(`return document.readyState === "complete" && !!window.__shellIpc`),
      { what: "the audience page" });

    const results = {};
    // One warm-up save, so that no phase pays for first-time allocations alone.
    await s.switchToWindow(main);
    await s.evaluate(ACTIONS.saves.replace("i < 3", "i < 1"));
    for (const phase of ["no save", "saves", "refused unread"]) {
      await s.switchToWindow(audience);
      await s.execute(START_LOOP);
      await s.switchToWindow(main);
      const own = await s.evaluate(ACTIONS[phase]);
      await s.switchToWindow(audience);
      const rt = await s.evaluate(STOP_LOOP);
      results[phase] = { own, rt };
    }

    console.log(`event loop held, from get_presentation round trips in the audience window`);
    console.log(`(document: ${DOCUMENT_BYTES} bytes; main window's own calls in brackets)`);
    console.log(`phase            calls  median ms  longest ms  main window ms`);
    for (const [phase, { own, rt }] of Object.entries(results)) {
      console.log(`${phase.padEnd(16)} ${String(rt.length).padStart(5)}  ${ms(median(rt)).padStart(9)}  ` +
        `${ms(Math.max(...rt)).padStart(10)}  [${own.map(ms).join(", ")}]`);
    }
    const longest = (phase) => Math.max(...results[phase].rt);
    console.log(`saves / floor: ${(longest("saves") / longest("refused unread")).toFixed(2)} ` +
      `(target under 1.5)`);
  } finally {
    await app.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
