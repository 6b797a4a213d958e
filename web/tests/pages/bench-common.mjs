// What the page benchmarks share: the summary line of a figure, and chromium on the built page
// together with the document that a first start stores (the seeded workspace).
import { cpus, loadavg } from "node:os";
import { launch, openPage, serveDist } from "./harness.mjs";

export function stats(values, digits = 1) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const ms = (value) => `${value.toFixed(digits)} ms`;
  return `median ${ms(pick(0.5))}, p95 ${ms(pick(0.95))}, max ${ms(sorted.at(-1))} (n=${sorted.length})`;
}

// Runs `body({ browser, origin, seeded })` and closes the browser and the server afterwards.
export async function withSeededBrowser(body) {
  const server = await serveDist();
  const browser = await launch();
  try {
    const first = await openPage(browser.context, server.origin);
    await first.waitForFunction(() => window.__fake.stored);
    const seeded = await first.stored();
    await first.close();
    await body({ browser, origin: server.origin, seeded });
  } finally {
    await browser.close();
    await server.close();
  }
}

// The machine's load while a benchmark runs, for reading its figures.
export const load = () => `load average ${loadavg().map((value) => value.toFixed(2)).join(", ")} on ${cpus().length} cores`;
