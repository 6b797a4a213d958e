// What a page turn in the workspace costs the window, beyond the time to the page: for each
// click on "下一页", when the canvas took the page and when the next frame began, and per turn
// the web process's main-thread CPU time and the pixels the window repainted (the size of each
// update's shared-memory picture, read with strace: without a GPU the view repaints the bounding
// box of everything that changed in a frame).
// Run: bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
//        env ZEMTA_BINARY=build/src/zemta node bench/workspace/turn_frames.mjs
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { APP_BINARY, eventually, launch, makeHome } from "../../tests/e2e/lib/harness.mjs";
import { textDeck } from "../../web/tests/pages/pdf-fixtures.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const turns = Number(process.env.ZEMTA_BENCH_TURNS ?? 15);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

// The web process started under this script (the program's, not another run's).
function webProcess() {
  const parent = {};
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      parent[pid] = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1];
    } catch {
      // gone
    }
  }
  const ours = (pid) => {
    for (let p = pid, i = 0; p && i < 12; p = parent[p], i++) if (p === String(process.pid)) return true;
    return false;
  };
  return Object.keys(parent).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess") && ours(pid);
    } catch {
      return false;
    }
  });
}
const mainThreadMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
};

const home = makeHome();
const deck = join(home.root, "deck.pdf");
writeFileSync(deck, textDeck(200));
let app;
try {
  app = await launch({ binary: APP_BINARY, home });
  const s = app.session;
  const run = (body) => s.evaluate(body);
  const until = (js, what) => eventually(() => run(`return (${js})`), { what, timeoutMs: 120000 });
  await until(`document.querySelector(".project-cover")`, "the library");
  await run(`document.querySelector(".project-cover").click(); return true`);
  await until(`document.querySelector(".workflow")`, "the workspace");
  const input = (await s.command("POST", "/element", { using: "css selector", value: '.main input[type="file"]' }))[ELEMENT];
  await s.command("POST", `/element/${input}/value`, { text: deck });
  await until(`document.querySelectorAll(".thumbnail").length === 200 && document.querySelector(".slide-frame canvas")?.dataset.drawn === "0"`, "the deck");
  await sleep(1000);

  const pid = webProcess();
  const trace = join(home.root, "updates.txt");
  const tracer = spawn("strace", ["-p", pid, "-e", "trace=ftruncate", "-o", trace], { stdio: "ignore" });
  await sleep(500);
  const cpuBefore = mainThreadMs(pid);
  const rows = [];
  for (let i = 0; i < turns; i++) {
    rows.push(
      await run(`
        const canvas = document.querySelector(".slide-frame canvas");
        const next = String(Number(canvas.dataset.drawn) + 1);
        const frames = [];
        let drawn = 0;
        let stop = false;
        const t0 = performance.now();
        const tick = () => (frames.push(performance.now() - t0), stop || requestAnimationFrame(tick));
        new MutationObserver((_, observer) => {
          if (canvas.dataset.drawn !== next) return;
          drawn = performance.now() - t0;
          observer.disconnect();
        }).observe(canvas, { attributes: true, attributeFilter: ["data-drawn"] });
        requestAnimationFrame(tick);
        document.querySelector('[aria-label="下一页"]').click();
        while (!drawn) await new Promise((r) => setTimeout(r, 1));
        await new Promise((r) => setTimeout(r, 300));
        stop = true;
        return { drawn, frameAfter: frames.find((f) => f >= drawn) };`),
    );
    await sleep(400);
  }
  const cpu = (mainThreadMs(pid) - cpuBefore) / turns;
  tracer.kill("SIGINT");
  await sleep(300);
  const pixels = readFileSync(trace, "utf8")
    .split("\n")
    .map((line) => Number(/ftruncate\(\d+, (\d+)\)/.exec(line)?.[1] ?? 0) / 4)
    .filter((px) => px > 250);
  console.log(
    `page turn (n=${turns}): canvas holds the page after ${median(rows.map((r) => r.drawn)).toFixed(0)} ms, next frame begins at ` +
      `${median(rows.map((r) => r.frameAfter ?? Infinity)).toFixed(0)} ms (medians); web process main thread ${cpu.toFixed(0)} ms CPU per turn ` +
      `(turn and the 700 ms after it); repainted ${(pixels.reduce((a, b) => a + b, 0) / turns / 1000).toFixed(0)} k px per turn ` +
      `in ${(pixels.length / turns).toFixed(1)} updates, largest ${(Math.max(0, ...pixels) / 1000).toFixed(0)} k px`,
  );
  console.log(`  updates in px: ${pixels.slice(0, 24).join(" ")}${pixels.length > 24 ? " …" : ""}`);
} finally {
  await app?.stop();
  home.dispose();
}
