// The layout of every view at window sizes from the main window's minimum up, measured in the
// real program: every control can be reached (on screen, or by scrolling the container that
// scrolls; the page itself never does), the frame stays centred, and on Linux, whose title bar
// the system draws, no strip is kept for one. Titles of 90 characters without a space stay
// inside the box of every place that shows them, with the controls beside them, and a long
// script keeps clear of the lines around its editor. With the live console open, two notices in
// a row stay inside the frame, clear of the readiness strip, the file name and the console's
// controls, and draw nothing outside the frame even after they have gone; the console's label
// keeps to one line beside its figures. Screenshots of each view at three sizes go to
// $ZEMTA_E2E_SHOTS/layout/.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { APP_BINARY, eventually, launch } from "./lib/harness.mjs";
import { click, deck, setUp, waitForText } from "./lib/talk.mjs";
import { parsePng } from "./lib/deck-compare.mjs";
import { screenshot } from "./lib/ui.mjs";
import { startVoiceService } from "./voice-service.mjs";

const sizes = [
  [1000, 680],
  [1100, 720],
  [1280, 800],
  [1440, 940],
  [1680, 1000],
  [1920, 1080],
];
const shotSizes = new Set(["1000x680", "1440x940", "1920x1080"]);
const shots = join(process.env.ZEMTA_E2E_SHOTS ?? tmpdir(), "layout");

// Runs in the page: the controls that cannot be brought fully into view. A control counts as
// reachable when, after scrolling only the containers a user can scroll (overflow auto or
// scroll), it lies inside the window and inside every box that clips it, as far as that box is
// large, and the point in its middle hits the control itself.
const UNREACHABLE = `
  const selector = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="slider"], [role="button"], [role="checkbox"]';
  const scrolls = (value) => value === "auto" || value === "scroll";
  const clips = (value) => value !== "visible";
  // The utility classes of the components say nothing about which control it is.
  const describe = (el) =>
    (el.getAttribute("aria-label") || el.textContent.trim().slice(0, 24) || el.getAttribute("placeholder") || "") +
    " <" + [el.tagName.toLowerCase(), ...(typeof el.className === "string" ? el.className.split(/\\s+/) : [])]
      .filter((c) => c && !/[:\\[\\]\\/.]|^(inline-flex|flex|shrink-0|items-center|justify-center|gap-\\d|rounded-md|text-sm|font-medium|whitespace-nowrap|transition-all|outline-none|border|shadow-xs|h-9|px-4|py-2)$/.test(c))
      .join(".") + ">";
  const found = [];
  // An open dialog takes the page's place.
  const scope = document.querySelector('[role="dialog"]') ?? document;
  for (const el of scope.querySelectorAll(selector)) {
    if (el.closest(".desktop-dragbar, [data-sonner-toaster]")) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const own = el.getBoundingClientRect();
    if (own.width === 0 || own.height === 0) continue;
    const moved = [];
    const boxes = [];
    for (let node = el.parentElement; node && node !== document.documentElement; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (!clips(style.overflowX) && !clips(style.overflowY)) continue;
      for (const [axis, overflow] of [["y", style.overflowY], ["x", style.overflowX]]) {
        if (!scrolls(overflow)) continue;
        const box = node.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        const start = axis === "y" ? box.top + node.clientTop : box.left + node.clientLeft;
        const size = axis === "y" ? node.clientHeight : node.clientWidth;
        const [a, b] = axis === "y" ? [r.top, r.bottom] : [r.left, r.right];
        let delta = 0;
        if (b > start + size) delta = b - (start + size);
        if (a - delta < start) delta = a - start;
        if (!delta) continue;
        const key = axis === "y" ? "scrollTop" : "scrollLeft";
        moved.push([node, key, node[key]]);
        node.scrollTo({ [axis === "y" ? "top" : "left"]: node[key] + delta, behavior: "instant" });
      }
      boxes.push(node);
    }
    const r = el.getBoundingClientRect();
    let left = Math.max(r.left, 0), top = Math.max(r.top, 0);
    let right = Math.min(r.right, innerWidth), bottom = Math.min(r.bottom, innerHeight);
    let roomX = innerWidth, roomY = innerHeight;
    for (const node of boxes) {
      const b = node.getBoundingClientRect();
      const style = getComputedStyle(node);
      if (clips(style.overflowX)) {
        left = Math.max(left, b.left + node.clientLeft);
        right = Math.min(right, b.left + node.clientLeft + node.clientWidth);
        roomX = Math.min(roomX, node.clientWidth);
      }
      if (clips(style.overflowY)) {
        top = Math.max(top, b.top + node.clientTop);
        bottom = Math.min(bottom, b.top + node.clientTop + node.clientHeight);
        roomY = Math.min(roomY, node.clientHeight);
      }
    }
    const wide = right - left, high = bottom - top;
    let problem = "";
    if (wide < Math.min(r.width, roomX) - 1 || high < Math.min(r.height, roomY) - 1) {
      problem = "shows " + Math.max(0, Math.round(wide)) + "×" + Math.max(0, Math.round(high)) + " of " + Math.round(r.width) + "×" + Math.round(r.height);
    } else if (!el.disabled && getComputedStyle(el).pointerEvents !== "none") {
      // Toasts come and go over the page; they cover nothing for good.
      const hit = document.elementsFromPoint((left + right) / 2, (top + bottom) / 2).find((e) => !e.closest("[data-sonner-toaster]"));
      if (!hit || !(el === hit || el.contains(hit) || (el.labels && [...el.labels].some((l) => l.contains(hit)))))
        problem = "covered by " + (hit ? describe(hit) : "nothing");
    }
    for (const [node, key, value] of moved.reverse()) node.scrollTo({ [key === "scrollTop" ? "top" : "left"]: value, behavior: "instant" });
    if (problem) found.push(describe(el) + ": " + problem);
  }
  return found;`;

// Runs in the page: the selectors of the application's rules that answer to the window's size
// (outside the utility framework's layers), and whether each matches anything drawn now.
const RESPONSIVE_SELECTORS = `
  const found = {};
  const walk = (rules, inMedia) => {
    for (const rule of rules) {
      if (rule instanceof CSSMediaRule) walk(rule.cssRules, true);
      else if (inMedia && rule instanceof CSSStyleRule)
        for (const selector of rule.selectorText.split(",").map((s) => s.trim()))
          found[selector] = found[selector] || !!document.querySelector(selector);
    }
  };
  for (const sheet of document.styleSheets) if (sheet.ownerNode?.tagName === "LINK") walk(sheet.cssRules, false);
  return found;`;
// Titles of 90 characters without a space, as an import names a project after its file: one
// with no place to break at all, one that breaks only at its hyphens, one in Chinese.
const titles = [
  "Quarterlyplatformreviewandroadmapforthewholeengineeringorganisation2026finalversionsecond",
  "beamerexample-lecture-beamer-version-of-the-platform-review-for-the-engineering-department",
  "从零理解智能体架构与工程实践全流程".repeat(6).slice(0, 90),
];

// Runs in the page: where one of the titles (args[0]) is shown, what of the title or of the
// controls beside it leaves the box it is shown in. A title counts as drawn up to the nearest
// box that clips it (a cut title); otherwise as far as its text runs.
const TITLE_PLACES = `
  const titles = args[0];
  const places = ".project-card, .main-header, .breadcrumb, .session-card, .replay-header, [role='dialog'], .slide-footer";
  const controls = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="checkbox"]';
  const inside = (r, b) => r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  const size = (r) => Math.round(r.left) + "…" + Math.round(r.right) + " × " + Math.round(r.top) + "…" + Math.round(r.bottom);
  const named = (el) => (el.getAttribute("aria-label") || el.textContent.trim().slice(0, 16) || el.tagName.toLowerCase());
  const found = [];
  for (const place of document.querySelectorAll(places)) {
    if (!place.checkVisibility({ checkVisibilityCSS: true })) continue;
    const box = place.getBoundingClientRect();
    const where = places.split(", ").find((selector) => place.matches(selector));
    const walker = document.createTreeWalker(place, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const title = titles.find((t) => node.data.includes(t));
      if (!title) continue;
      let drawn = null;
      for (let el = node.parentElement; el && drawn === null; el = el === place ? null : el.parentElement) {
        if (getComputedStyle(el).overflowX !== "visible") drawn = el.getBoundingClientRect();
        if (el === place) break;
      }
      if (drawn === null) {
        const range = document.createRange();
        range.selectNodeContents(node);
        drawn = range.getBoundingClientRect();
      }
      if (!inside(drawn, box)) found.push(where + ": title " + title.slice(0, 12) + "… drawn at " + size(drawn) + ", box " + size(box));
    }
    for (const el of place.querySelectorAll(controls)) {
      if (!el.checkVisibility({ checkVisibilityCSS: true })) continue;
      const r = el.getBoundingClientRect();
      if (r.width && r.height && !inside(r, box)) found.push(where + ": " + named(el) + " at " + size(r) + ", box " + size(box));
    }
  }
  return found;`;

// Runs in the page: the room between the script editor and the lines above and below it. The
// editor draws its text up to its own edges as it scrolls (it has no border), so a line that
// touches it reads as the script's last line running into it.
const EDITOR_ROOM = `
  const editor = document.querySelector(".script-editor").getBoundingClientRect();
  return {
    above: Math.round(editor.top - document.querySelector(".script-meta").getBoundingClientRect().bottom),
    below: Math.round(document.querySelector(".script-info").getBoundingClientRect().top - editor.bottom),
    scrolls: document.querySelector(".script-editor").scrollHeight > document.querySelector(".script-editor").clientHeight,
  };`;
const editorRoom = 6;
// A script longer than the editor at every size.
const longScript = "接下来我们看，智能体是如何完成一次任务的：先理解目标，再拆解步骤，调用工具，最后检查结果。".repeat(20);

// The live step takes no questions, so it draws no questions panel for these rules to size.
const NOT_DRAWN = new Set([".workspace-live .questions-panel"]);

// Runs in the page: the frame's place in the window and the room kept at its top.
const FRAME = `
  const frame = document.querySelector(".replay-shell") ?? document.querySelector(".app-shell");
  const r = frame.getBoundingClientRect();
  const drag = document.querySelector(".desktop-dragbar");
  return {
    frame: frame.className,
    left: Math.round(r.left),
    right: Math.round(innerWidth - r.right),
    paddingTop: getComputedStyle(frame).paddingTop,
    dragStrip: drag ? drag.getClientRects().length > 0 && getComputedStyle(drag).display !== "none" : false,
  };`;

// Runs in the page: what of the toasts on screen lies outside the frame, or over one of the
// parts a toast must leave in sight.
const TOAST_PLACES = `
  const frame = document.querySelector(".app-shell").getBoundingClientRect();
  const keep = { "file name": ".preview-foot > span", "readiness strip": ".readiness", "live console": ".live-time, .live-script, .script-buttons" };
  const size = (r) => Math.round(r.left) + "…" + Math.round(r.right) + " × " + Math.round(r.top) + "…" + Math.round(r.bottom);
  const found = [];
  const toasts = [...document.querySelectorAll('[data-sonner-toast][data-removed="false"]')];
  for (const toast of toasts) {
    const r = toast.getBoundingClientRect();
    const text = toast.textContent.slice(0, 12);
    if (r.left < frame.left || r.right > frame.right || r.top < frame.top || r.bottom > frame.bottom)
      found.push(text + ": at " + size(r) + ", outside the frame " + size(frame));
    for (const [name, selector] of Object.entries(keep))
      for (const el of document.querySelectorAll(selector)) {
        const b = el.getBoundingClientRect();
        if (b.width && b.height && r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top)
          found.push(text + ": over the " + name + " at " + size(b));
      }
  }
  return { count: toasts.length, found, frame: { top: frame.top, bottom: frame.bottom, left: frame.left, right: frame.right } };`;

// Runs in the page: how many lines the live console's label takes.
const LABEL_LINES = `
  const label = document.querySelector(".live-time span");
  const range = document.createRange();
  range.selectNodeContents(label);
  return { text: label.textContent, lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size, figures: document.querySelectorAll(".live-time span").length === 3 };`;

// The rows of a screenshot that show anything but the window's own background outside the frame,
// between its sides: in the strip above and below it (the corner dot of `screenshot` lies beyond
// the sides). One line for them all, or none.
function drawnOutsideFrame(png, frame) {
  const { width, height, rgba } = parsePng(png);
  const pixels = new DataView(rgba.buffer, rgba.byteOffset, rgba.byteLength);
  const rows = [];
  for (let y = 0; y < height; y++) if (y < Math.floor(frame.top) || y >= Math.ceil(frame.bottom)) rows.push(y);
  const marks = [];
  for (const y of rows) {
    const at = (x) => pixels.getUint32((y * width + x) * 4);
    const background = at(0);
    for (let x = Math.ceil(frame.left) + 20; x < Math.floor(frame.right) - 20; x++)
      if (at(x) !== background) {
        marks.push(y);
        break;
      }
  }
  return marks.length ? [`${marks.length} rows, ${marks[0]} to ${marks.at(-1)}`] : [];
}

async function resize(session, width, height) {
  await session.setWindowRect({ width, height });
  await eventually(
    () =>
      session.evaluate(
        `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
         return innerWidth === args[0] && innerHeight === args[1];`,
        width,
        height,
      ),
    { what: `a ${width} × ${height} window` },
  );
}

const clickNav = (session, label) =>
  eventually(
    () =>
      session.evaluate(
        `const nav = [...document.querySelectorAll(".sidebar .nav")].find((n) => n.querySelector(".nav-label")?.textContent === args[0]);
         nav?.click();
         return !!nav;`,
        label,
      ),
    { what: `the navigation entry "${label}"` },
  );

// Three events: the kind of short record whose timeline should not fill a tall panel. The
// projects and the records carry the long titles.
async function addShortRecordAndTitles(app) {
  await eventually(() => app.session.evaluate(`return (await window.__shellIpc.invoke("load_workspace")) !== null`), {
    what: "the stored seed",
  });
  await app.session.evaluate(
    `const ipc = window.__shellIpc;
     const doc = await ipc.invoke("load_workspace");
     const project = doc.projects[0];
     doc.sessions.unshift({
       id: "short", projectId: project.id, title: args[0][0], startedAt: new Date().toISOString(), duration: 90,
       demo: false, mode: "本机主讲", slides: project.data.slides,
       events: [
         { id: "s1", at: 0, kind: "page", page: 0, title: "开场", text: "大家好。" },
         { id: "s2", at: 30, kind: "question", page: 0, title: "观众提问", text: "能再讲一遍吗？" },
         { id: "s3", at: 90, kind: "end", page: 0, title: "演讲结束", text: "" },
       ],
     });
     doc.sessions[1].title = args[0][2];
     doc.projects[0].data.title = args[0][0];
     doc.projects[1].data.title = args[0][1];
     await ipc.invoke("save_workspace", { workspace: doc });
     return true;`,
    titles,
  );
}

test("every view at every window size from the minimum up", async () => {
  mkdirSync(shots, { recursive: true });
  // The narration of the live step plays its first audio, then waits for the rest the whole test
  // long: the console shows its figures beside "本页播报".
  const service = await startVoiceService({ stallAfter: 3, stallMs: 10 * 60 * 1000 });
  const app = await launch({ binary: APP_BINARY });
  const { session } = app;
  const unreachable = [];
  const misplaced = [];
  const editor = [];
  const frames = [];
  const replay = [];
  const toasts = [];
  const matched = {};
  try {
    await addShortRecordAndTitles(app);
    await setUp(app, service.url, "wav", { slides: deck.map((slide, i) => (i === 0 ? { ...slide, script: longScript } : slide)) });

    const measure = async (view, extra) => {
      for (const [width, height] of sizes) {
        await resize(session, width, height);
        for (const problem of await session.evaluate(UNREACHABLE)) unreachable.push(`${view} ${width}×${height}: ${problem}`);
        for (const problem of await session.evaluate(TITLE_PLACES, titles)) misplaced.push(`${view} ${width}×${height}: ${problem}`);
        frames.push({ view, width, ...(await session.evaluate(FRAME)) });
        for (const [selector, hit] of Object.entries(await session.evaluate(RESPONSIVE_SELECTORS)))
          matched[selector] = matched[selector] || hit;
        await extra?.(width, height);
        if (shotSizes.has(`${width}x${height}`)) writeFileSync(join(shots, `${view}-${width}x${height}.png`), await screenshot(session));
      }
    };

    await measure("library");
    await click(session, "新建演讲");
    await waitForText(session, "下一次，分享什么？");
    await measure("new-project");
    const closeDialog = async () => {
      await session.evaluate(`document.querySelector('[role="dialog"] .modal-close').click(); return true;`);
      await eventually(() => session.evaluate(`return !document.querySelector('[role="dialog"]')`), { what: "the dialog closed" });
    };
    await closeDialog();
    // A click without a press, as assistive technology sends it, opens the card's menu.
    await session.evaluate(`document.querySelector(".project-title .icon-btn").click(); return true;`);
    await click(session, "重命名", '[role="menuitem"]');
    await waitForText(session, "重命名演讲项目");
    await measure("rename");
    await closeDialog();
    await clickNav(session, "全局资料库");
    await measure("materials");
    await clickNav(session, "模型服务");
    await measure("models");
    await clickNav(session, "设置");
    await measure("settings");

    await clickNav(session, "演讲项目");
    await click(session, `${2} 场演讲记录`);
    await waitForText(session, "查看回放");
    await measure("history");
    for (const [name, index] of [["replay-short", 0], ["replay", 1]]) {
      await session.evaluate(`[...document.querySelectorAll("button")].filter((b) => b.textContent.trim() === "查看回放")[args[0]].click(); return true;`, index);
      await eventually(() => session.evaluate(`return !!document.querySelector(".replay-shell .timeline-event")`), { what: "the replay" });
      // The example's second event shows its fourth page, the one with the flow diagram.
      if (name === "replay") await session.evaluate(`document.querySelectorAll(".timeline-event")[1].click(); return true;`);
      await measure(name, async (width, height) => {
        replay.push({
          name,
          width,
          height,
          ...(await session.evaluate(
            `const panel = document.querySelector(".timeline-panel");
             const list = panel.querySelector(".timeline-list");
             const last = [...list.querySelectorAll(".timeline-event")].at(-1);
             const shell = document.querySelector(".replay-shell");
             const controls = document.querySelector(".playback-controls").getBoundingClientRect();
             return {
               // Seen without scrolling: the window's bottom edge does not cut the play controls.
               controlsBelowView: shell.scrollTop === 0 ? Math.max(0, Math.round(controls.bottom - shell.getBoundingClientRect().bottom)) : "scrolled",
               track: document.querySelector(".seek-track [data-slot='slider-track']").getBoundingClientRect().height,
               panel: Math.round(panel.getBoundingClientRect().height),
               emptyBelowList: Math.round(list.getBoundingClientRect().bottom - last.getBoundingClientRect().bottom),
             };`,
          )),
        });
      });
      await click(session, "返回演讲记录");
    }

    await clickNav(session, "演讲项目");
    await session.evaluate(`document.querySelector(".project-cover").click(); return true;`);
    await waitForText(session, "逐页讲稿");
    await measure("workspace", async (width, height) => {
      const room = await session.evaluate(EDITOR_ROOM);
      for (const side of ["above", "below"])
        if (room[side] < editorRoom) editor.push(`workspace ${width}×${height}: ${room[side]} px between the script editor and the line ${side} it`);
      if (!room.scrolls) editor.push(`workspace ${width}×${height}: the script fits the editor, which shows nothing of its edges`);
    });
    await clickNav(session, "演讲资料");
    await measure("project-materials");
    await clickNav(session, "准备工作台");
    await click(session, "进入彩排");
    await click(session, "运行彩排检查");
    await eventually(
      () => session.evaluate(`return [...document.querySelectorAll(".check-card .status-chip")].some((c) => c.textContent.includes("已配置"))`),
      { what: "a passing check" },
    );
    await session.evaluate(`document.querySelector(".rehearsal-audio-confirm input").click(); return true;`);
    await measure("rehearsal");
    await click(session, "从当前页主讲");
    await waitForText(session, "主讲控制台");
    await eventually(() => session.evaluate(`return document.querySelectorAll(".live-time span").length === 3`), {
      what: "the console's figures",
    });
    await measure("live", async (width, height) => {
      const at = `live ${width}×${height}`;
      const label = await session.evaluate(LABEL_LINES);
      if (!label.figures) toasts.push(`${at}: no figures beside the label`);
      if (label.lines !== 1) toasts.push(`${at}: "${label.text}" over ${label.lines} lines`);
      // Two notices in a row, each a step the talk refuses while it runs, once the talk's own
      // notice has gone.
      await eventually(() => session.evaluate(`return !document.querySelector("[data-sonner-toast]")`), { what: "no toast" });
      await session.evaluate(`document.querySelector(".workflow .step").click(); return true;`);
      await new Promise((resolve) => setTimeout(resolve, 150));
      await session.evaluate(`document.querySelector(".side-bottom .nav").click(); return true;`);
      await new Promise((resolve) => setTimeout(resolve, 700));
      const placed = await session.evaluate(TOAST_PLACES);
      if (placed.count !== 2) toasts.push(`${at}: ${placed.count} toasts for two notices`);
      for (const problem of placed.found) toasts.push(`${at}: ${problem}`);
      for (const mark of drawnOutsideFrame(await screenshot(session), placed.frame)) toasts.push(`${at}, the toasts shown: drawn outside the frame, ${mark}`);
      await eventually(() => session.evaluate(`return !document.querySelector("[data-sonner-toast]")`), { what: "the toasts gone" });
      await new Promise((resolve) => setTimeout(resolve, 300));
      for (const mark of drawnOutsideFrame(await screenshot(session), placed.frame)) toasts.push(`${at}, the toasts gone: drawn outside the frame, ${mark}`);
    });
  } finally {
    await app.stop();
    await service.close();
  }
  console.log(`screenshots in ${shots}`);

  // Every fault at once, so one run shows the whole picture.
  const faults = [...unreachable.map((u) => `out of reach: ${u}`), ...misplaced.map((m) => `out of its box: ${m}`), ...editor, ...toasts];
  for (const f of frames) {
    const at = `${f.view} at ${f.width}`;
    if (Math.abs(f.left - f.right) > 1) faults.push(`${at}: frame ${f.left} px from the left, ${f.right} px from the right`);
    if (f.dragStrip) faults.push(`${at}: a drag strip under the system's title bar`);
    const room = f.frame.includes("replay-shell") ? "30px" : "0px";
    if (f.paddingTop !== room) faults.push(`${at}: ${f.paddingTop} kept above the frame's content`);
  }
  const unmatched = Object.keys(matched).filter((selector) => !matched[selector] && !NOT_DRAWN.has(selector));
  if (unmatched.length) faults.push(`rules for the window's size that style nothing: ${unmatched.join(" | ")}`);
  for (const r of replay) {
    const at = `${r.name} at ${r.width}×${r.height}`;
    if (r.track !== 5) faults.push(`${at}: seek track ${r.track} px high`);
    if (r.controlsBelowView !== 0) faults.push(`${at}: play controls ${r.controlsBelowView} px below the window's edge`);
    if (r.panel > 810) faults.push(`${at}: timeline panel ${r.panel} px high`);
    if (r.emptyBelowList > 2) faults.push(`${at}: timeline panel ${r.panel} px high, ${r.emptyBelowList} px of it empty below the last event`);
  }
  if (faults.length) console.log(faults.join("\n"));
  assert.deepEqual(faults, []);
});
