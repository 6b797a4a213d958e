// Runs every benchmark one after another and prints one table of their figures: each beside the
// baseline it was measured against in the same run, the ratio, the target and whether it was
// met. A benchmark that fails or prints no figure shows as such; the others still run.
// Run through scripts/perf-summary.sh, which provides the keyring session and the display.
//
//   node scripts/perf-summary.mjs [--build DIR] [--only NAME,NAME] [--logs DIR] [--from DIR]

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const BUILD = resolve(option("--build") ?? join(ROOT, "build"));
const ONLY = option("--only")?.split(",");
// Reads the logs of an earlier run (its --logs folder) instead of running the benchmarks again.
const FROM = option("--from");
const LOGS = option("--logs") ?? FROM ?? mkdtempSync(join(tmpdir(), "zemta-perf-"));
mkdirSync(LOGS, { recursive: true });
const TIMEOUT_MS = Number(process.env.ZEMTA_PERF_TIMEOUT_S ?? 1800) * 1000;

// One figure. `limit` is checked against the ratio (value / baseline) when `on` is "ratio", the
// value itself when "value", and value − baseline when "difference". `op` is "<=", "<" or ">=".
const fig = (figure, value, baseline, unit, on, op, limit) => ({ figure, value, baseline, unit, on, op, limit });
const num = (s) => (s === undefined ? undefined : Number(String(s).replace(/,/g, "")));
const lines = (text) => text.split("\n");
// The first match of `re` at or after the line that matches `after` (when given).
function find(text, re, after) {
  let all = lines(text);
  if (after) {
    const at = all.findIndex((l) => after.test(l));
    if (at < 0) return undefined;
    all = all.slice(at);
  }
  for (const l of all) {
    const m = l.match(re);
    if (m) return m;
  }
  return undefined;
}
const benchJson = (file) => JSON.parse(readFileSync(file, "utf8")).benchmarks;
const bench = (list, prefix, aggregate) =>
  list.find((b) => b.name.startsWith(prefix) && (aggregate ? b.aggregate_name === aggregate : b.run_type !== "aggregate"));

const native = (name) => join(BUILD, "bench", name);
const gbench = (program) => ({ cmd: [program, "--benchmark_out=@JSON", "--benchmark_out_format=json"] });
const node = (script, env = {}) => ({ cmd: [process.execPath, script], env });
const page = (script) => ({ cmd: [process.execPath, script], cwd: join(ROOT, "web") });

const BENCHMARKS = [
  {
    name: "storage",
    what: "save_workspace and load_workspace, native (build/bench/storage_bench)",
    ...gbench(native("storage_bench")),
    figures(out) {
      const rows = [];
      for (const size of ["100KiB", "1MiB", "24MiB"]) {
        const m = find(out, new RegExp(`^${size}\\s+(\\d+)\\s+([\\d.]+)\\s+([\\d.]+)\\s+([\\d.]+)\\s+([\\d.]+)\\s+([\\d.]+)\\s+([\\d.]+)x\\s+([\\d.]+)x`));
        rows.push(fig(`save_workspace ${size} vs dump + upsert`, num(m?.[2]), m && num(m[4]) + num(m[5]), "ms", "ratio", "<=", 1.5));
        rows.push(fig(`save_workspace ${size} peak memory, × text`, num(m?.[7]), undefined, "×", "value", "<", 4));
        rows.push(fig(`load_workspace ${size} peak memory, × text`, num(m?.[8]), undefined, "×", "value", "<", 4));
      }
      return rows;
    },
  },
  {
    name: "dispatch",
    what: "save path from the call body, and the PDF path, without the web view (build/bench/dispatch_bench)",
    ...gbench(native("dispatch_bench")),
    figures(out, json) {
      const rows = [];
      for (const [label, bytes] of [["100 KiB", 102400], ["1 MiB", 1048576], ["24 MiB", 25100288]]) {
        const m = find(out, new RegExp(`^\\s*${bytes} bytes: alone\\s+([\\d.]+) ms, whole path\\s+([\\d.]+) ms`));
        // The page's path without the web view: a split of the page figure, no target of its own.
        rows.push(fig(`save native, call body → stored, ${label}, vs save alone`, num(m?.[2]), num(m?.[1]), "ms"));
      }
      const list = json ? benchJson(json) : [];
      const alone = bench(list, "BM_GetPdfAlone")?.real_time;
      rows.push(fig("save_pdf 100 MiB native, call body → file, vs reading it", bench(list, "BM_DispatchSavePdf")?.real_time, alone, "ms"));
      rows.push(fig("load_pdf 100 MiB native, vs reading the file", bench(list, "BM_DispatchLoadPdf")?.real_time, alone, "ms"));
      return rows;
    },
  },
  {
    name: "completion",
    what: "one completion through Provider vs bare libcurl, loopback (build/bench/providers/completion_bench)",
    ...gbench(join(BUILD, "bench", "providers", "completion_bench")),
    figures(_out, json) {
      const list = json ? benchJson(json) : [];
      const us = (b) => (b ? b.real_time / 1000 : undefined);
      return [fig("completion: Provider vs bare libcurl (median; target: overhead)", us(bench(list, "BM_ProviderComplete", "median")),
        us(bench(list, "BM_BareCurl", "median")), "ms", "difference", "<=", 2)];
    },
  },
  {
    name: "sse",
    what: "event-stream reader over 64 MiB, vs getline + nlohmann (build/bench/providers/sse_bench)",
    ...gbench(join(BUILD, "bench", "providers", "sse_bench")),
    figures(_out, json) {
      const list = json ? benchJson(json) : [];
      return ["audio", "text"].map((kind) => fig(`event-stream reader, ${kind} deltas, vs getline + nlohmann`,
        bench(list, `BM_SseReader/${kind}`)?.real_time, bench(list, `BM_GetlineNlohmann/${kind}`)?.real_time, "ms"));
    },
  },
  {
    name: "speech-native",
    what: "a speech delta from the service's write to the channel, native (build/bench/speech/speech_bench)",
    ...gbench(join(BUILD, "bench", "speech", "speech_bench")),
    figures(_out, json) {
      const list = json ? benchJson(json) : [];
      const b = bench(list, "BM_ForwardDelta/2000");
      const ms = (x) => (x === undefined ? undefined : x / 1000);
      return [
        fig("speech delta native share, median per delta", ms(b?.median_us), undefined, "ms", "value", "<", 2),
        fig("speech delta native, deltas 151-200 vs 1-50 (no growth)", ms(b?.median_last50_us), ms(b?.median_first50_us), "ms", "ratio", "<=", 1.5),
      ];
    },
  },
  {
    name: "startup",
    what: "start to loaded page, zemta vs a minimal WebKitGTK program (bench/startup/startup.mjs)",
    cmd: [process.execPath, join(ROOT, "bench", "startup", "startup.mjs"), BUILD],
    figures(out) {
      const m = find(out, /zemta (\d+) ms, minimal (\d+) ms/);
      const rt = find(out, /empty command ([\d.]+) ms/);
      return [
        fig("start-up, zemta vs minimal WebKitGTK program (median)", num(m?.[1]), num(m?.[2]), "ms", "ratio", "<=", 1.3),
        fig("empty command round trip from the page", num(rt?.[1]), undefined, "ms"),
      ];
    },
  },
  {
    name: "dispatch-page",
    what: "save_workspace and the PDF path from the page in the real program (bench/dispatch_page)",
    ...node(join(ROOT, "bench", "dispatch_page", "page_bench.mjs"), {
      ZEMTA_FIXTURE_BINARY: join(BUILD, "tests", "e2e", "zemta-fixture"),
      ZEMTA_DISPATCH_BENCH: native("dispatch_bench"),
    }),
    figures(out) {
      const rows = [];
      for (const label of ["100KiB", "1MiB", "24MiB"]) {
        const m = find(out, new RegExp(`^\\s*${label}\\s+\\d+ bytes: page ([\\d.]+) ms, alone ([\\d.]+) ms`));
        rows.push(fig(`save from the page, ${label}, vs save alone`, num(m?.[1]), num(m?.[2]), "ms", "ratio", "<=", 1.5));
      }
      const save = find(out, /save_pdf 100 MiB from the page: (\d+) ms; native peak grew by \d+ MiB \(([\d.]+)x the file/);
      const load = find(out, /load_pdf 100 MiB into the page as bytes: (\d+) ms/);
      rows.push(fig("save_pdf 100 MiB from the page", num(save?.[1]), undefined, "ms", "value", "<", 3000));
      rows.push(fig("save_pdf 100 MiB: native peak growth, × file", num(save?.[2]), undefined, "×", "value", "<", 3));
      rows.push(fig("load_pdf 100 MiB into the page", num(load?.[1]), undefined, "ms", "value", "<", 2000));
      return rows;
    },
  },
  {
    name: "event-loop",
    what: "event loop held by big saves, seen from the audience window (bench/event_loop)",
    ...node(join(ROOT, "bench", "event_loop", "event_loop.mjs"), { ZEMTA_BINARY: join(BUILD, "src", "zemta") }),
    figures(out) {
      const longest = (phase) => num(find(out, new RegExp(`^${phase}\\s+\\d+\\s+[\\d.]+\\s+([\\d.]+)`))?.[1]);
      return [fig("longest round trip during 24 MB saves vs refused unread", longest("saves"), longest("refused unread"), "ms", "ratio", "<", 1.5)];
    },
  },
  {
    name: "speech-delivery",
    what: "speech deltas from the native side to the page's channel (bench/speech_delivery.mjs)",
    ...node(join(ROOT, "bench", "speech_delivery.mjs"), { ZEMTA_FIXTURE_BINARY: join(BUILD, "tests", "e2e", "zemta-fixture") }),
    figures(out) {
      const delta = find(out, /^\s*median ([\d.]+) ms, p90/, /^per delta/);
      const growth = find(out, /median of deltas 1-50: ([\d.]+) ms, of deltas 151-200: ([\d.]+) ms/);
      const first = find(out, /^\s*median ([\d.]+) ms, min/, /^first audio/);
      return [
        fig("speech delta → page handler, median", num(delta?.[1]), undefined, "ms", "value", "<", 2),
        fig("speech delta → page, deltas 151-200 vs 1-50 (no growth)", num(growth?.[2]), num(growth?.[1]), "ms", "ratio", "<=", 1.5),
        fig("first audio → page handler, median", num(first?.[1]), undefined, "ms", "value", "<", 5),
      ];
    },
  },
  {
    name: "workspace",
    what: "PDF import, page turns, the audience window and typing in the real program (bench/workspace/workspace_bench.mjs)",
    ...node(join(ROOT, "bench", "workspace", "workspace_bench.mjs"), { ZEMTA_BINARY: join(BUILD, "src", "zemta") }),
    figures(out) {
      const rows = [];
      const imports = lines(out).map((l) => l.match(/^\s*(.+?) \([\d.]+ MiB\): ours (\d+) ms, floor (\d+) ms.*longest stall (\d+) ms/)).filter(Boolean);
      if (imports.length === 0) rows.push(fig("PDF import vs pdf.js alone", undefined, undefined, "ms", "ratio", "<=", 1.5));
      for (const m of imports) {
        rows.push(fig(`PDF import, ${m[1]}, vs pdf.js alone`, num(m[2]), num(m[3]), "ms", "ratio", "<=", 1.5));
        rows.push(fig(`PDF import, ${m[1]}, longest main-thread stall`, num(m[4]), undefined, "ms", "value", "<=", 200));
      }
      const turn = find(out, /page turn → preview drawn: median (\d+) ms, bare render at 1.6 (\d+) ms/);
      rows.push(fig("page turn → preview vs bare render", num(turn?.[1]), num(turn?.[2]), "ms", "ratio", "<=", 1.2));
      // One line per deck.
      const audience = lines(out).map((l) => l.match(/audience window drawn, (.+?): median (\d+) ms, bare render at 2 (\d+) ms/)).filter(Boolean);
      if (audience.length === 0) rows.push(fig("page turn → audience window vs 1.3 × bare + 30 ms", undefined, undefined, "ms", "ratio", "<", 1));
      for (const m of audience)
        rows.push(fig(`page turn → audience window, ${m[1]}, vs 1.3 × bare + 30 ms`, num(m[2]), 1.3 * num(m[3]) + 30, "ms", "ratio", "<", 1));
      const typed = find(out, /last key → stored in the database: (\d+) ms/);
      rows.push(fig("typing a 24 MiB document: last key → stored", num(typed?.[1]), undefined, "ms", "value", "<=", 3000));
      return rows;
    },
  },
  {
    name: "speech-playback",
    what: "first sound, gaps and page turns of narration in the real program (bench/speech_playback.mjs)",
    ...node(join(ROOT, "bench", "speech_playback.mjs"), { ZEMTA_BINARY: join(BUILD, "src", "zemta") }),
    figures(out) {
      const value = (label, after) => num(find(out, new RegExp(`^\\s*${label}\\s+(-?[\\d.]+)`), after)?.[1]);
      const rows = [
        fig("first sound, streamed WAV", value("streamed WAV \\(24 kHz mono\\)"), undefined, "ms", "value", "<", 50),
        fig("first sound, streamed PCM16", value("streamed PCM16 \\(24 kHz mono\\)"), undefined, "ms", "value", "<", 50),
        fig("first sound, whole MP3 of 1 MB", value("whole MP3 of about 1 MB \\([^)]*\\)"), value("of which the platform's decodeAudioData of the file"), "ms", "value", "<", 100),
      ];
      for (const format of ["wav", "pcm16"]) {
        const after = new RegExp(`^Streamed ${format} page`);
        rows.push(fig(`gaps over a streamed ${format} page`, value("sum of gaps between blocks after the first", after), undefined, "ms", "value", "<=", 0));
        // The whole page's share (the console's animation included), beside the main thread
        // left free on the still rehearsal page; the decoder's own share is the decoder row's.
        rows.push(fig(`main-thread share taken by a streamed ${format} page (whole page)`, value("main-thread share while streaming[^)]*\\)", after),
          value("\\(free main thread on the still rehearsal page: baseline\\)", after), "%"));
        const turns = find(out, /page end → next page's request at the service \(1→2, 2→3\)\s+([\d., ]+) ms/, after);
        rows.push(fig(`page end → next request, ${format} (worst of two)`, turns && Math.max(...turns[1].split(",").map(num)), undefined, "ms", "value", "<", 50));
      }
      rows.push(fig("main-thread share taken by a streamed pcm16 page, the pulsing dot stopped", value("main-thread share while streaming[^)]*\\)", /^Streamed pcm16 page.*dot stopped/),
        value("\\(free main thread on the still rehearsal page: baseline\\)", /^Streamed pcm16 page.*dot stopped/), "%"));
      // The time with nothing to play ends where the page can see it: the next piece at the player.
      rows.push(fig("gap after a stall vs the time with nothing to play", value("gap on the audio clock", /^Stall/),
        value("time with nothing to play \\(last end → next piece at the player\\)", /^Stall/), "ms", "difference", "<=", 25));
      rows.push(fig("a stalled piece's way from the service's write to the player", value("the piece's way from the service's write to the player", /^Stall/), undefined, "ms"));
      return rows;
    },
  },
  {
    name: "pages",
    what: "library render and change → save issued, 5 MB document, chromium (npm run bench:pages)",
    ...page(join(ROOT, "web", "tests", "pages", "bench.mjs")),
    figures(out) {
      const render = find(out, /^first library render after load_workspace answered: median ([\d.]+) ms/);
      const all = find(out, /^all changes: median ([\d.]+) ms, p95 ([\d.]+) ms/);
      return [
        fig("library first render after load_workspace", num(render?.[1]), undefined, "ms", "value", "<", 200),
        fig("change → save_workspace issued, median", num(all?.[1]), undefined, "ms", "value", "<", 16),
        fig("change → save_workspace issued, p95", num(all?.[2]), undefined, "ms", "value", "<", 50),
      ];
    },
  },
  {
    name: "typing",
    what: "keystroke → save issued, 5 MB document, chromium (web/tests/pages/bench-typing.mjs)",
    ...page(join(ROOT, "web", "tests", "pages", "bench-typing.mjs")),
    figures(out) {
      const m = find(out, /keystroke → save_workspace issued: median ([\d.]+) ms, p95 ([\d.]+) ms/);
      return [
        fig("keystroke → save_workspace issued, median", num(m?.[1]), undefined, "ms", "value", "<", 16),
        fig("keystroke → save_workspace issued, p95", num(m?.[2]), undefined, "ms", "value", "<", 50),
      ];
    },
  },
  {
    name: "replay",
    what: "replay clock and seeking, chromium (npm run bench:replay)",
    ...page(join(ROOT, "web", "tests", "pages", "bench-replay.mjs")),
    figures(out) {
      const worst = find(out, /worst ([\d.]+) of a 250 ms step/);
      const open = (name) => num(find(out, new RegExp(`^${name}.*: open, 查看回放 → first frame with the slide and the timeline: median ([\\d.]+) ms`))?.[1]);
      const seek = (name) => num(find(out, /seek by timeline entry → page updated and laid out: median ([\d.]+) ms/, new RegExp(`^${name}`))?.[1]);
      return [
        fig("replay at 2.0×: worst lag of an event", worst && num(worst[1]) * 250, undefined, "ms", "value", "<=", 250),
        fig("seek on 5,000 events vs on the 8-event example", seek("two-hour record"), seek("example session"), "ms", "value", "<", 16),
        fig("replay open on 5,000 events vs on the 8-event example", open("two-hour record"), open("example session"), "ms"),
      ];
    },
  },
  {
    name: "models",
    what: "the model services page, 50 connections vs 3, chromium (npm run bench:models)",
    ...page(join(ROOT, "web", "tests", "pages", "bench-models.mjs")),
    figures(out) {
      const open = (name) => num(find(out, new RegExp(`^${name}.*: navigation click → next frame painted: median ([\\d.]+) ms`))?.[1]);
      return [fig("model services page, 50 connections vs 3", open("50 connections"), open("3 connections"), "ms", "value", "<", 100)];
    },
  },
  {
    name: "decoder",
    what: "WavStreamDecoder vs a bare PCM16 loop (npm run bench:decoder)",
    cmd: ["npm", "run", "--silent", "bench:decoder"],
    cwd: join(ROOT, "web"),
    figures(out) {
      const bare = find(out, /bare PCM16 loop \(floor\):\s+([\d.]+) ms/);
      const dec = find(out, /WavStreamDecoder, pieces:\s+([\d.]+) ms/);
      const share = find(out, /Base64 \+ decoder, per page:\s+[\d.]+ ms\s+= ([\d.]+) %/);
      return [
        fig("decoder vs bare PCM16 loop (time; ≤ 2 is ≥ 0.5× the speed)", num(dec?.[1]), num(bare?.[1]), "ms", "ratio", "<=", 2),
        fig("Base64 + decoder share of a page's real time", num(share?.[1]), undefined, "%", "value", "<", 5),
      ];
    },
  },
];

function run(b) {
  const json = join(LOGS, `${b.name}.json`);
  const cmd = b.cmd.map((a) => a.replace("@JSON", json));
  return new Promise((done) => {
    const started = Date.now();
    let out = "";
    let child;
    try {
      child = spawn(cmd[0], cmd.slice(1), { cwd: b.cwd ?? ROOT, env: { ...process.env, ...b.env }, stdio: ["ignore", "pipe", "pipe"] });
    } catch (e) {
      return done({ out: String(e), code: -1, seconds: 0, json });
    }
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), TIMEOUT_MS);
    child.on("error", (e) => (out += `\n${e}`));
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      writeFileSync(join(LOGS, `${b.name}.log`), out);
      writeFileSync(join(LOGS, `${b.name}.status`), String(signal ?? code));
      done({ out, code: signal ? signal : code, seconds: (Date.now() - started) / 1000, json });
    });
  });
}

function replay(b) {
  const log = join(FROM, `${b.name}.log`);
  if (!existsSync(log)) return { out: "", code: "not run", seconds: 0, json: "" };
  const status = join(FROM, `${b.name}.status`);
  const code = existsSync(status) ? readFileSync(status, "utf8").trim() : "0";
  return { out: readFileSync(log, "utf8"), code: /^\d+$/.test(code) ? Number(code) : code, seconds: 0, json: join(FROM, `${b.name}.json`) };
}

function judge(f) {
  if (f.value === undefined || Number.isNaN(f.value)) return { ...f, ratio: undefined, met: "not printed" };
  const hasBase = f.baseline !== undefined && !Number.isNaN(f.baseline) && f.baseline !== 0;
  const ratio = hasBase ? f.value / f.baseline : undefined;
  const checked = f.on === "ratio" ? ratio : f.on === "difference" ? (hasBase ? f.value - f.baseline : undefined) : f.value;
  if (f.limit === undefined) return { ...f, ratio, met: "figure only" };
  if (checked === undefined) return { ...f, ratio, met: "no baseline" };
  const ok = f.op === "<=" ? checked <= f.limit : f.op === "<" ? checked < f.limit : checked >= f.limit;
  return { ...f, ratio, met: ok ? "met" : "MISSED" };
}

const fmt = (x, unit) => {
  if (x === undefined || Number.isNaN(x)) return "—";
  const digits = Math.abs(x) >= 100 ? 0 : Math.abs(x) >= 10 ? 1 : Math.abs(x) >= 1 ? 2 : 3;
  return `${x.toFixed(digits)}${unit === "ms" ? " ms" : unit === "%" ? " %" : unit === "×" ? "×" : ""}`;
};
const targetText = (f) => {
  const what = f.on === "ratio" ? "ratio" : f.on === "difference" ? "value − baseline" : "value";
  return `${what} ${f.op.replace("<=", "≤").replace(">=", "≥")} ${f.limit}${f.on === "ratio" ? "×" : f.unit === "×" ? "×" : ` ${f.unit}`}`;
};

const chosen = BENCHMARKS.filter((b) => !ONLY || ONLY.includes(b.name));
const [load1] = loadavg();
console.log(`Performance summary: ${chosen.length} benchmarks, build ${BUILD}`);
console.log(FROM ? `figures read from the logs in ${FROM}` : `load at start ${load1.toFixed(1)} on ${cpus().length} cores; logs in ${LOGS}`);
const table = [];
for (const b of chosen) {
  const missing = b.cmd.find((a, i) => i === 0 && a.startsWith("/") && !existsSync(a));
  process.stdout.write(`running ${b.name}: ${b.what} ... `);
  const r = FROM
    ? replay(b)
    : missing
      ? { out: `missing ${missing}: build first`, code: "missing", seconds: 0, json: "" }
      : await run(b);
  const jsonFile = r.json && existsSync(r.json) ? r.json : undefined;
  let figures;
  try {
    figures = b.figures(r.out, jsonFile).map(judge);
  } catch (e) {
    figures = [{ figure: `${b.name}: its output could not be read (${e.message})`, met: "failed" }];
  }
  const failed = r.code !== 0;
  console.log(failed ? `FAILED (${r.code}) after ${r.seconds.toFixed(0)} s, see ${join(LOGS, `${b.name}.log`)}` : `${r.seconds.toFixed(0)} s`);
  for (const f of figures) table.push({ bench: b.name, ...f, met: failed && f.value === undefined ? `failed (${r.code})` : f.met });
}

const rows = table.map((f) => [f.bench, f.figure, fmt(f.value, f.unit), fmt(f.baseline, f.unit),
  f.ratio === undefined ? "—" : `${f.ratio.toFixed(2)}×`, f.limit === undefined ? "—" : targetText(f), f.met]);
const head = ["benchmark", "figure", "value", "baseline", "ratio", "target", "result"];
const width = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => (i >= 2 && i <= 4 ? c.padStart(width[i]) : c.padEnd(width[i]))).join("  ").trimEnd();
console.log("");
console.log(line(head));
console.log(width.map((w) => "-".repeat(w)).join("  "));
for (const r of rows) console.log(line(r));
const count = (s) => table.filter((f) => f.met === s).length;
const measured = count("met") + count("MISSED") + count("figure only");
console.log(`\n${count("met")} met, ${count("MISSED")} missed, ${count("figure only")} without a target, ${table.length - measured} not measured; ` +
  `load at end ${loadavg()[0].toFixed(1)}`);
