// A temporary HOME whose desktop default handler for addresses is a script of the test's own,
// which writes down each address it is given: the opener's end can be checked without a browser.

import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { makeHome } from "./harness.mjs";

export function homeWithHandler() {
  const home = makeHome();
  const opened = join(home.root, "opened.txt");
  const handler = join(home.root, "handler.sh");
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(handler, 0o755);
  const applications = join(home.env.XDG_DATA_HOME, "applications");
  mkdirSync(applications, { recursive: true });
  mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
  const schemes = ["http", "https", "mailto", "tel", "file"].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(applications, "zemta-test-handler.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test handler\nExec=${handler} %u\n` +
      `MimeType=${schemes.join(";")};\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(home.env.XDG_CONFIG_HOME, "mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `${s}=zemta-test-handler.desktop`).join("\n")}\n`,
  );
  const lines = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
  return { home, lines };
}
