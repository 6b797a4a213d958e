// Round trips from the page of the real program (the fixture build, under WebKitWebDriver):
//   - save_workspace of documents of 100 KiB, 1 MiB and just under 24 MiB, timed in the page,
//     against Repository::save_workspace alone on documents of the same size and shape
//     (dispatch_bench's BM_SaveWorkspaceAlone), in the same run;
//   - save_pdf of a 100 MiB PDF (time, and growth of the native process's peak memory);
//   - load_pdf of it arriving in the page as bytes (time).
// Run inside the keyring session and under Xvfb: bench/dispatch_page/run.sh does both.
//
//   ZEMTA_FIXTURE_BINARY=... ZEMTA_DISPATCH_BENCH=... node bench/dispatch_page/page_bench.mjs

import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { eventually, launch, programPid } from "../../tests/e2e/lib/harness.mjs";
import { PAGE_DOCUMENTS } from "../lib/documents.mjs";

const KiB = 1024;
const MiB = 1024 * KiB;
const SIZES = [
  { label: "100KiB", bytes: 100 * KiB, runs: 30 },
  { label: "1MiB", bytes: MiB, runs: 15 },
  { label: "24MiB", bytes: 24 * MiB - 64 * KiB, runs: 5 },
];
const PDF_BYTES = 100 * MiB;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))[1]);
  return { rss: kib("VmRSS") * KiB, peak: kib("VmHWM") * KiB };
}

// The page builds the documents itself, shaped like dispatch_bench's: projects of twelve slides
// with Chinese scripts, up to the target size of compact JSON text (UTF-8 bytes).
const MAKE_DOCUMENTS = `${PAGE_DOCUMENTS}
  window.__docs = {};
  for (const [label, target] of args) {
    const doc = { projects: [], sessions: [] };
    let size = bytes(doc);
    for (let n = 0; ; n++) {
      const next = project(n);
      const added = bytes(next) + 1;
      if (size + added > target) break;
      size += added;
      doc.projects.push(next);
    }
    window.__docs[label] = doc;
  }
  return Object.fromEntries(Object.entries(window.__docs).map(([k, v]) => [k, bytes(v)]));`;

async function main() {
  const app = await launch({ binary: process.env.ZEMTA_FIXTURE_BINARY });
  const s = app.session;
  const results = { save: [], pdf: {} };
  try {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    await s.timeouts({ script: 600000, pageLoad: 60000 });
    const sizes = await s.evaluate(MAKE_DOCUMENTS, ...SIZES.map((z) => [z.label, z.bytes]));

    // The transport's fixed cost: a call that does no work.
    const empty = await s.evaluate(`
      const times = [];
      for (let i = 0; i < 50; i++) {
        const t0 = performance.now();
        await window.__shellIpc.invoke("get_presentation", {});
        times.push(performance.now() - t0);
      }
      return times;`);
    results.empty = median(empty);

    for (const size of SIZES) {
      const times = await s.evaluate(`
        const [label, runs] = args;
        const times = [];
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          await window.__shellIpc.invoke("save_workspace", { workspace: window.__docs[label] });
          times.push(performance.now() - t0);
        }
        return times;`, size.label, size.runs);
      results.save.push({ ...size, actual: sizes[size.label], median: median(times) });
    }

    // save_pdf of 100 MiB: the page's bytes go as one binary argument.
    await s.evaluate(`
      const pdf = new Uint8Array(${PDF_BYTES});
      for (let i = 0; i < pdf.length; i += 4096) pdf[i] = (i * 2654435761) >>> 24;
      pdf.set(new TextEncoder().encode("%PDF-1.7\\n"), 0);
      window.__pdf = pdf;`);
    // Reset the peak so that it measures this call alone.
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    const before = memory(pid);
    const saveMs = await s.evaluate(`
      const t0 = performance.now();
      await window.__shellIpc.invoke("save_pdf", { id: "bench-pdf", bytes: window.__pdf });
      return performance.now() - t0;`);
    const after = memory(pid);
    const loadMs = await s.evaluate(`
      const t0 = performance.now();
      const buffer = await window.__shellIpc.invoke("load_pdf", { id: "bench-pdf" });
      const ms = performance.now() - t0;
      if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== ${PDF_BYTES}) throw "wrong answer";
      return ms;`);
    results.pdf = { saveMs, loadMs, growth: after.peak - before.rss, before, after };
  } finally {
    await app.stop();
  }

  // Save alone, same run, on documents of the same sizes and shape.
  const alone = {};
  const outFile = join(tmpdir(), `dispatch-bench-${process.pid}.json`);
  execFileSync(process.env.ZEMTA_DISPATCH_BENCH, [
    "--benchmark_filter=BM_SaveWorkspaceAlone",
    "--benchmark_repetitions=5",
    "--benchmark_report_aggregates_only=true",
    `--benchmark_out=${outFile}`,
    "--benchmark_out_format=json",
  ], { stdio: "ignore" });
  const report = JSON.parse(readFileSync(outFile, "utf8"));
  rmSync(outFile);
  for (const b of report.benchmarks) {
    if (b.aggregate_name === "median") alone[b.run_name.split("/")[1]] = b.real_time;
  }

  console.log(`get_presentation round trip from the page (median): ${results.empty.toFixed(2)} ms`);
  console.log("save_workspace from the page (median) vs save_workspace alone (median):");
  for (const r of results.save) {
    const a = alone[String(r.bytes)];
    console.log(`  ${r.label.padEnd(7)} ${String(r.actual).padStart(9)} bytes: page ${r.median.toFixed(2)} ms,` +
      ` alone ${a?.toFixed(2)} ms, ratio ${(r.median / a).toFixed(2)}`);
  }
  const p = results.pdf;
  console.log(`save_pdf 100 MiB from the page: ${p.saveMs.toFixed(0)} ms; native peak grew by ` +
    `${(p.growth / MiB).toFixed(0)} MiB (${(p.growth / PDF_BYTES).toFixed(2)}x the file; ` +
    `rss before ${(p.before.rss / MiB).toFixed(0)} MiB, peak after ${(p.after.peak / MiB).toFixed(0)} MiB)`);
  console.log(`load_pdf 100 MiB into the page as bytes: ${p.loadMs.toFixed(0)} ms`);
}

await main();
