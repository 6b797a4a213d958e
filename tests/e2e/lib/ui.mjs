// Driving the front end as the speaker does: typing into labelled fields with real key events,
// choosing options, the model services page's cards and editor, and what the keyring holds.

import { execFileSync } from "node:child_process";

import { IDENTIFIER, eventually } from "./harness.mjs";
import { click, waitForText } from "./talk.mjs";

export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// Types into the field labelled `label` (inside the open dialog when there is one) with real
// key events, after clearing it.
export async function typeInto(session, label, value) {
  await eventually(
    () =>
      session.evaluate(
        `document.querySelectorAll("[data-e2e-field]").forEach((e) => e.removeAttribute("data-e2e-field"));
         const scope = document.querySelector('[role="dialog"]') ?? document;
         const owner = [...scope.querySelectorAll("label")].find((l) => l.firstChild?.textContent.trim() === args[0]);
         const input = owner?.querySelector("input");
         if (!input) return false;
         input.setAttribute("data-e2e-field", "");
         return true;`,
        label,
      ),
    { what: `the field "${label}"` },
  );
  const found = await session.command("POST", "/element", { using: "css selector", value: "[data-e2e-field]" });
  await session.command("POST", `/element/${found[ELEMENT]}/clear`, {});
  await session.command("POST", `/element/${found[ELEMENT]}/value`, { text: value });
}

// Chooses an option of the select with the accessible name `label` by its value.
export async function choose(session, label, value) {
  await eventually(
    () =>
      session.evaluate(
        `const select = document.querySelector('select[aria-label="' + args[0] + '"]');
         if (!select || ![...select.options].some((o) => o.value === args[1])) return false;
         Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, args[1]);
         select.dispatchEvent(new Event("change", { bubbles: true }));
         return true;`,
        label,
        value,
      ),
    { what: `option ${value} of "${label}"` },
  );
}

// Clicks the `action` button of the connection card named `name`.
export async function cardAction(session, name, action) {
  await eventually(
    () =>
      session.evaluate(
        `const card = [...document.querySelectorAll(".connection-card")].find((c) => c.querySelector("h3").textContent === args[0]);
         const button = card && [...card.querySelectorAll("button")].find((b) => b.textContent.trim() === args[1]);
         if (!button) return false;
         button.click();
         return true;`,
        name,
        action,
      ),
    { what: `"${action}" of ${name}` },
  );
}

export function keyringSecret(id) {
  try {
    return execFileSync("secret-tool", ["lookup", "service", IDENTIFIER, "account", id], { encoding: "utf8" });
  } catch {
    return null;
  }
}

export const hasCredential = (session, id) =>
  session.evaluate(`return await window.__shellIpc.invoke("has_credential", { id: args[0] })`, id);

export async function openLibrary(app) {
  await eventually(() => app.session.evaluate(`return document.querySelectorAll(".project-card").length > 0`), {
    what: "the library",
  });
}

// Adds a connection through the model services page's editor. `fields` are further selects
// (accessible name → value) chosen after the protocol.
export async function addConnection(session, { name, type: kind, url, model, key, protocol, voice, fields = {} }) {
  await click(session, "添加连接");
  await typeInto(session, "连接名称", name);
  if (kind !== "LLM") await choose(session, "能力类型", kind);
  if (protocol) await choose(session, "接口协议", protocol);
  for (const [label, value] of Object.entries(fields)) await choose(session, label, value);
  await typeInto(session, "服务地址", url);
  await typeInto(session, "模型名称", model);
  if (voice) await typeInto(session, "默认音色 ID", voice);
  await typeInto(session, "API Key", key);
  await click(session, "保存连接");
  await waitForText(session, "连接已保存");
  await eventually(() => session.evaluate(`return !document.querySelector('[role="dialog"]')`), { what: "the editor closed" });
}

// A WebDriver screenshot of the current window, as PNG bytes. The driver answers with the next
// frame the view presents, and a page that shows nothing new presents none, so a dot of the
// page's corner, next to invisible, changes on every animation frame until the picture is in.
export async function screenshot(session) {
  await session.evaluate(`
    const dot = document.createElement("div");
    dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.documentElement.append(dot);
    const end = Date.now() + 20000;
    let n = 0;
    const step = () => {
      if (window.__e2eShotTaken || Date.now() > end) return dot.remove();
      dot.style.background = n++ % 2 ? "rgba(0,0,0,0.01)" : "rgba(0,0,0,0.02)";
      requestAnimationFrame(step);
    };
    window.__e2eShotTaken = false;
    step();
    return true;`);
  try {
    return Buffer.from(await session.screenshot(), "base64");
  } finally {
    await session.execute(`window.__e2eShotTaken = true;`);
  }
}
