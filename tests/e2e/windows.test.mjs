// The audience window: created on demand, one at a time, back to its size on every open, and
// limited to the two commands it may call.

import assert from "node:assert/strict";
import { test } from "node:test";

import { FIXTURE_BINARY, eventually, launch, programPid, windowsOf } from "./lib/harness.mjs";

const AUDIENCE_TITLE = "Zemta · 演示窗口";

test("the audience window", async () => {
  const app = await launch({ binary: FIXTURE_BINARY });
  const s = app.session;
  try {
    const pid = await eventually(() => programPid(app.driverPid), { what: "the program" });
    const main = await s.windowHandle();
    const titles = () => windowsOf(pid).map((w) => w.name).sort();
    await eventually(() => titles().length === 1, { what: "the main window" });

    await s.evaluate(`
      await window.__shellIpc.invoke("open_presentation", {});
      await window.__shellIpc.invoke("open_presentation", {});`);
    await eventually(() => titles().join() === [AUDIENCE_TITLE, "Zemta"].sort().join(), {
      what: "exactly one audience window",
    });
    const handles = await eventually(async () => {
      const list = await s.windowHandles();
      return list.length === 2 && list;
    });
    const audience = handles.find((h) => h !== main);

    await s.switchToWindow(audience);
    assert.match(await s.url(), /\/index\.html\?view=presentation$/);
    let rect = await s.windowRect();
    assert.deepEqual([rect.width, rect.height], [1280, 720]);
    // The minimum size holds against a smaller request.
    await s.setWindowRect({ width: 300, height: 200 });
    rect = await eventually(async () => {
      const r = await s.windowRect();
      return r.width !== 1280 && r;
    });
    assert.deepEqual([rect.width, rect.height], [640, 360]);

    // Only get_presentation and load_pdf are open to it; events reach it.
    const fromAudience = await s.evaluate(`
      const ipc = window.__shellIpc;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const got = [];
      const id = ipc.addListener("presentation:update", (e) => got.push(e.payload));
      await ipc.op("event.listen", { event: "presentation:update", id });
      window.__got = got;
      return {
        get: await settle(ipc.invoke("get_presentation", {})),
        save: await settle(ipc.invoke("save_workspace", { workspace: {} })),
        open: await settle(ipc.invoke("open_presentation", {})),
      };`);
    assert.deepEqual(fromAudience.get, { ok: null });
    assert.deepEqual(fromAudience.save, { err: "此操作只允许在主窗口执行" });
    assert.deepEqual(fromAudience.open, { err: "此操作只允许在主窗口执行" });

    await s.switchToWindow(main);
    await s.evaluate(`
      await window.__shellIpc.invoke("update_presentation", { payload: { page: 2, title: "T" } });
      await window.__shellIpc.invoke("open_presentation", {});`);
    await s.switchToWindow(audience);
    assert.deepEqual(
      await eventually(() => s.execute(`return window.__got.length ? window.__got : null`)),
      [{ page: 2, title: "T" }],
    );
    rect = await eventually(async () => {
      const r = await s.windowRect();
      return r.width === 1280 && r;
    }, { what: "the audience window back at 1280 × 720" });
    assert.equal(rect.height, 720);

    // Closed by the user, it is gone; the next open makes a new one.
    await s.command("DELETE", "/window");
    await eventually(() => titles().join() === "Zemta", { what: "the audience window to close" });
    await s.switchToWindow(main);
    await s.evaluate(`await window.__shellIpc.invoke("open_presentation", {});`);
    await eventually(() => titles().join() === [AUDIENCE_TITLE, "Zemta"].sort().join(), {
      what: "a new audience window",
    });
  } finally {
    await app.stop();
  }
});
