#!/usr/bin/env node
// Start-up benchmark, run under Xvfb inside the private keyring session:
//
//   bash scripts/with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \
//     node bench/startup/startup.mjs build
//
// For each program, RUNS times: the time from asking WebKitWebDriver for a session (which
// starts the program) to the main window's page reporting that it has loaded and is visible,
// each start with a fresh HOME. Both programs show the same page: the built front end when
// web/dist holds one, the end-to-end test page otherwise. Then, for the program alone: the peak
// resident memory of the native process and of its web process, and the round trip of an empty
// command and of a 20 MiB binary answer.

import { readFileSync, readdirSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { eventually, launch, makeHome, programPid } from "../../tests/e2e/lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const build = resolve(process.argv[2] ?? join(repo, "build"));
const RUNS = Number(process.env.RUNS ?? 10);

const dist = join(repo, "web", "dist");
const realPage = existsSync(join(dist, "index.html"));
const page = realPage ? dist : join(repo, "tests", "e2e", "fixture");
const program = realPage ? join(build, "src", "zemta") : join(build, "tests", "e2e", "zemta-fixture");
const minimal = join(build, "bench", "startup", "startup-minimal");

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function startOnce(binary, args) {
  const home = makeHome();
  const t0 = performance.now();
  const app = await launch({ binary, args, home });
  await eventually(
    async () =>
      (await app.session.execute(
        "return document.readyState === 'complete' && document.visibilityState === 'visible'",
      )) === true,
    { what: "a loaded, visible page" },
  );
  return { ms: performance.now() - t0, app };
}

function peakKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/VmHWM:\s+(\d+)/)[1]);
}

function webProcessOf(pid) {
  const children = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const list = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (list) children.push(...list.split(/\s+/).map(Number));
  }
  return children.find((c) => readFileSync(`/proc/${c}/comm`, "utf8").trim() === "WebKitWebProces");
}

const times = { program: [], minimal: [] };
let figures;
for (let i = 0; i < RUNS; i++) {
  // Interleaved, so that load on the machine weighs on both alike.
  for (const which of ["program", "minimal"]) {
    const { ms, app } =
      which === "program" ? await startOnce(program, []) : await startOnce(minimal, [page]);
    times[which].push(ms);
    if (which === "program" && i === RUNS - 1) {
      const pid = programPid(app.driverPid);
      const startPeak = { native: peakKiB(pid), web: peakKiB(webProcessOf(pid)) };
      figures = await app.session.evaluate(`
        const ipc = window.__shellIpc;
        const t = [];
        for (let i = 0; i < 200; i++) {
          const s = performance.now();
          await ipc.invoke("get_presentation", {});
          t.push(performance.now() - s);
        }
        const bytes = new Uint8Array(20 * 1024 * 1024);
        bytes.set(new TextEncoder().encode("%PDF-1.7\\n"));
        await ipc.invoke("save_pdf", { id: "bench", bytes });
        const b = [];
        for (let i = 0; i < 5; i++) {
          const s = performance.now();
          const answer = await ipc.invoke("load_pdf", { id: "bench" });
          if (answer.byteLength !== bytes.length) throw new Error("short answer");
          b.push(performance.now() - s);
        }
        const med = (xs) => xs.sort((x, y) => x - y)[Math.floor(xs.length / 2)];
        return { emptyMs: med(t), binaryMs: med(b) };`);
      figures.startPeak = startPeak;
      figures.nativeKiB = peakKiB(pid);
      figures.webKiB = peakKiB(webProcessOf(pid));
    }
    await app.stop();
  }
}

const p = median(times.program);
const m = median(times.minimal);
console.log(`page: ${realPage ? "web/dist" : "end-to-end test page"}; ${RUNS} runs each`);
console.log(`start to loaded page, median: zemta ${p.toFixed(0)} ms, minimal ${m.toFixed(0)} ms, ratio ${(p / m).toFixed(2)} (target <= 1.30)`);
console.log(`  zemta runs:   ${times.program.map((x) => x.toFixed(0)).join(" ")}`);
console.log(`  minimal runs: ${times.minimal.map((x) => x.toFixed(0)).join(" ")}`);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
console.log(`peak memory after start: native process ${mib(figures.startPeak.native)}, web process ${mib(figures.startPeak.web)}`);
console.log(`peak memory after the round trips below: native process ${mib(figures.nativeKiB)}, web process ${mib(figures.webKiB)}`);
console.log(`round trip: empty command ${figures.emptyMs.toFixed(2)} ms (median of 200), 20 MiB binary answer ${figures.binaryMs.toFixed(1)} ms (median of 5)`);
