// The opener as far as the desktop: addresses reach the desktop's default handler, here a
// handler of the test's own registered for the test's HOME, which writes down what it is given.

import assert from "node:assert/strict";
import { test } from "node:test";

import { FIXTURE_BINARY, eventually, launch } from "./lib/harness.mjs";
import { homeWithHandler } from "./lib/url-handler.mjs";

test("addresses in the opener's scope reach the desktop's handler; links open there too", async () => {
  const { home, lines } = homeWithHandler();
  const app = await launch({ binary: FIXTURE_BINARY, home });
  try {
    const results = await app.session.evaluate(`
      const ipc = window.__shellIpc;
      const settle = (p) => p.then(() => "ok", (e) => String(e));
      const click = (href, init, target) => {
        const a = document.createElement("a");
        a.href = href;
        if (target) a.target = target;
        a.textContent = href;
        document.body.append(a);
        // Runs after the shell's own listener: notes whether it took the click, then keeps
        // the page where it is either way.
        let taken;
        const after = (e) => { taken = e.defaultPrevented; e.preventDefault(); };
        window.addEventListener("click", after, { once: true });
        a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
        a.remove();
        return taken;
      };
      return {
        // Not opened: outside the scope, or a plain click on a link of the same window.
        refused: await settle(ipc.op("opener.open_url", { url: "file:///etc/passwd" })),
        fileLink: click("file:///etc/hosts", {}, "_blank"),
        plainLink: click("https://plain.invalid/", { button: 1 }, "_blank"),
        // Opened.
        command: await settle(ipc.op("opener.open_url", { url: "https://command.invalid/a?b=c" })),
        blankLink: click("https://blank.invalid/x", {}, "_blank"),
        ctrlLink: click("mailto:someone@example.invalid", { ctrlKey: true }),
        shiftLink: click("tel:+15550100", { shiftKey: true }),
      };
    `);
    assert.match(results.refused, /\S/);
    assert.notEqual(results.refused, "ok");
    assert.equal(results.command, "ok");
    assert.deepEqual(
      { fileLink: results.fileLink, plainLink: results.plainLink, blank: results.blankLink,
        ctrl: results.ctrlLink, shift: results.shiftLink },
      { fileLink: false, plainLink: false, blank: true, ctrl: true, shift: true },
    );
    const expected = [
      "https://command.invalid/a?b=c",
      "https://blank.invalid/x",
      "mailto:someone@example.invalid",
      "tel:+15550100",
    ];
    await eventually(() => expected.every((url) => lines().includes(url)), {
      what: "the handler to receive every address",
    });
    assert.deepEqual([...lines()].sort(), [...expected].sort());
  } finally {
    await app.stop();
  }
});
