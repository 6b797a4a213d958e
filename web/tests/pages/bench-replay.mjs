// Speed of the replay in chromium:
// - the clock at the fastest speed (2.0 ×) over the whole example session in real time: for
//   every event, how far the page chip and transcript lag behind the moment the event's time
//   was due on the wall clock (a step is 250 ms), and where the clock ended;
// - opening the replay and seeking on a two-hour record with 5,000 events: from 查看回放 to the
//   first frame that shows the slide and the timeline, and from the seek (a timeline click, a
//   key on the seek bar) to the updated and laid-out page.
import { load, stats, withSeededBrowser } from "./bench-common.mjs";
import { openPage } from "./harness.mjs";

const rounds = Number(process.env.ZEMTA_BENCH_ROUNDS ?? 200);
const openRounds = Number(process.env.ZEMTA_BENCH_OPENS ?? 5);

async function openReplay(page) {
  await page.getByRole("button", { name: /场演讲记录/ }).first().click();
  await page.getByRole("button", { name: "查看回放" }).first().click();
  await page.locator(".replay-shell").waitFor();
}

function longRecord(base) {
  const kinds = ["page", "page", "question", "answer", "page", "resume", "pause", "takeover"];
  const text = "这是一段用于测量的讲解文字，长度接近真实演讲中的一段话。".repeat(3);
  const events = Array.from({ length: 5000 }, (_, i) => ({
    id: `e${i}`,
    at: Math.round((i * 7200) / 5000),
    kind: i === 4999 ? "end" : kinds[i % kinds.length],
    page: Math.floor(i / 100) % base.slides.length,
    text,
    title: `事件 ${i}`,
  }));
  return { ...base, id: "long", duration: 7200, events };
}

console.log(`at the start: ${load()}`);
await withSeededBrowser(async ({ browser, origin, seeded }) => {
  // The clock over the example session.
  if (!process.env.ZEMTA_SKIP_CLOCK) {
    const page = await openPage(browser.context, origin, { stored: seeded });
    await openReplay(page);
    await page.getByRole("combobox", { name: "回放速度" }).selectOption("2");
    const record = seeded.sessions[0];
    const result = await page.evaluate(async (events) => {
      const seen = [];
      const read = () => ({
        at: performance.now(),
        value: Number(document.querySelector('[role="slider"]').getAttribute("aria-valuenow")),
        chip: document.querySelector(".page-chip").textContent,
        transcript: document.querySelector(".transcript-time").textContent,
      });
      const observer = new MutationObserver(() => seen.push(read()));
      observer.observe(document.querySelector(".replay-shell"), { subtree: true, childList: true, characterData: true, attributes: true });
      const play = document.querySelector(".play-circle");
      const t0 = performance.now();
      play.click();
      const label = () => document.querySelector(".play-circle").getAttribute("aria-label");
      while (label() !== "暂停回放") await new Promise((r) => setTimeout(r, 1));
      while (document.querySelector(".play-circle").getAttribute("aria-label") === "暂停回放") await new Promise((r) => setTimeout(r, 50));
      observer.disconnect();
      return { t0, end: performance.now(), seen, final: read() };
    }, record.events);
    const clock = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, "0")}`;
    const lags = [];
    let wrong = 0;
    for (const event of record.events) {
      const due = result.t0 + (event.at / 2) * 1000;
      const shown = result.seen.find((s) => s.value >= event.at);
      if (!shown) continue;
      lags.push(shown.at - due);
      const transcript = [...record.events].reverse().find((e) => e.at <= shown.value && ["page", "answer", "resume"].includes(e.kind));
      if (shown.chip !== `第 ${event.page + 1} / ${record.slides.length} 页` || shown.transcript !== clock(transcript?.at ?? 0)) wrong++;
    }
    const worst = Math.max(...lags.map(Math.abs));
    console.log(`clock at 2.0 × over the example (${record.duration} s, ${record.events.length} events):`);
    console.log(`  event shown after its due moment: ${stats(lags, 2)}; worst ${(worst / 250).toFixed(2)} of a 250 ms step`);
    console.log(`  events showing another page or transcript when their time came: ${wrong}`);
    console.log(`  ended at ${result.final.value} s after ${((result.end - result.t0) / 1000).toFixed(2)} s of wall time (due: ${record.duration / 2} s)`);
    await page.close();
  }

  // Seeking, on the example session as the baseline and on a long record.
  const long = structuredClone(seeded);
  long.sessions = [longRecord(long.sessions[0])];
  for (const [name, stored] of [
    ["example session, 8 events", seeded],
    ["two-hour record, 5,000 events", long],
  ]) {
    const page = await openPage(browser.context, origin, { stored, recordArgs: false });
    await page.getByRole("button", { name: /场演讲记录/ }).first().click();
    await page.getByRole("button", { name: "查看回放" }).waitFor();
    const opens = [];
    for (let round = 0; round < openRounds; round++) {
      if (round > 0) {
        await page.getByRole("button", { name: "返回演讲记录" }).click();
        await page.getByRole("button", { name: "查看回放" }).waitFor();
        await page.waitForTimeout(200);
      }
      opens.push(
        await page.evaluate(async () => {
          const start = performance.now();
          [...document.querySelectorAll("button")].find((b) => b.textContent.includes("查看回放")).click();
          // Until the frame that first shows the slide and the timeline's entries.
          const drawn = () => document.querySelector(".replay-slide > *") && document.querySelector(".timeline-list .timeline-event");
          while (!drawn()) await new Promise((r) => setTimeout(r, 0));
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return performance.now() - start;
        }),
      );
    }
    await page.waitForTimeout(500);
    const timings = await page.evaluate(async (n) => {
      // React commits in a microtask after the event; then style and layout are forced.
      const committed = async (probe) => {
        for (let spins = 0; spins < 100 && !probe(); spins++) await Promise.resolve();
      };
      const entries = [...document.querySelectorAll(".timeline-event")];
      const slider = document.querySelector('[role="slider"]');
      const clicks = [];
      const keys = [];
      let missed = 0;
      for (let i = 0; i < n; i++) {
        const target = entries[(i * 997 + 1) % entries.length];
        const start = performance.now();
        target.click();
        await committed(() => target.classList.contains("selected"));
        document.body.offsetHeight;
        clicks.push(performance.now() - start);
        if (!target.classList.contains("selected")) missed++;
        await new Promise((r) => setTimeout(r, 30));
        const before = slider.getAttribute("aria-valuenow");
        const keyStart = performance.now();
        slider.dispatchEvent(new KeyboardEvent("keydown", { key: i % 2 ? "PageUp" : "PageDown", bubbles: true }));
        await committed(() => slider.getAttribute("aria-valuenow") !== before);
        document.body.offsetHeight;
        keys.push(performance.now() - keyStart);
        await new Promise((r) => setTimeout(r, 30));
      }
      return { clicks, keys, missed };
    }, rounds);
    console.log(`${name}: open, 查看回放 → first frame with the slide and the timeline: ${stats(opens)}`);
    console.log(`  seek by timeline entry → page updated and laid out: ${stats(timings.clicks, 2)}${timings.missed ? ` (${timings.missed} missed)` : ""}`);
    console.log(`  seek by seek-bar key → page updated and laid out: ${stats(timings.keys, 2)}`);
    const problems = await page.problems();
    if (problems.length) console.log("problems:", problems);
    await page.close();
  }
});
console.log(`at the end: ${load()}`);
