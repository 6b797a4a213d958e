// The page-side bridge module (web/src/shell/index.ts) against the real shell: compiled with the
// front end's TypeScript and loaded into the test page.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { FIXTURE_BINARY, launch } from "./lib/harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const typescriptPath = join(repo, "web", "node_modules", "typescript");

function compiledBridge() {
  const ts = createRequire(import.meta.url)(typescriptPath);
  const source = readFileSync(join(repo, "web", "src", "shell", "index.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
  });
  return `const exports = {}; ${outputText}; window.bridge = exports;`;
}

describe("the bridge module", { skip: !existsSync(typescriptPath) && "front-end packages not installed" }, () => {
  let app;
  before(async () => {
    app = await launch({ binary: FIXTURE_BINARY });
    await app.session.execute(compiledBridge());
  });
  after(() => app?.stop());

  test("invokes commands and reports the shell", async () => {
    const r = await app.session.evaluate(`
      const b = window.bridge;
      const bytes = new TextEncoder().encode("%PDF-1.4 bridge");
      await b.invoke("save_pdf", { id: "bridge", bytes });
      let unknown;
      try { await b.invoke("no_such_command"); } catch (e) { unknown = e; }
      return {
        desktop: b.isDesktop(),
        name: await b.getName(),
        version: await b.getVersion(),
        identifier: await b.getIdentifier(),
        presentation: await b.invoke("get_presentation"),
        pdf: new TextDecoder().decode(await b.invoke("load_pdf", { id: "bridge" })),
        unknown,
      };`);
    assert.equal(r.desktop, true);
    assert.deepEqual([r.name, r.version, r.identifier], ["Zemta", "0.2.0", "app.zemta.workbench"]);
    assert.equal(r.presentation, null);
    assert.equal(r.pdf, "%PDF-1.4 bridge");
    assert.match(r.unknown, /no_such_command/);
  });

  test("listen and unlisten", async () => {
    const r = await app.session.evaluate(`
      const b = window.bridge;
      const got = [];
      const stop = await b.listen("tick", (e) => got.push([e.event, e.payload]));
      const pause = () => new Promise((r) => setTimeout(r, 300));
      await window.__shellIpc.op("event.emit", { event: "tick", payload: 1 });
      await pause();
      stop();
      await pause();
      await window.__shellIpc.op("event.emit", { event: "tick", payload: 2 });
      await pause();
      return got;`);
    assert.deepEqual(r, [["tick", 1]]);
  });

  test("a Channel travels as its reference; openUrl keeps to the opener's scope", async () => {
    const r = await app.session.evaluate(`
      const b = window.bridge;
      const channel = new b.Channel();
      let refused;
      try { await b.openUrl("file:///etc/passwd"); } catch (e) { refused = e; }
      return { json: JSON.stringify({ events: channel }), id: channel.id, refused };`);
    assert.equal(r.json, `{"events":{"__shellChannel":${r.id}}}`);
    assert.ok(r.id > 0);
    assert.match(r.refused, /not allowed/);
  });
});
