import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { expect, it } from "vitest";

// The front end's folders in layers, lowest first: a file may import from its own folder and from
// the layers below its own, never from its own layer's other folders or from above. The desktop
// shell's page library is the floor; lib/ holds no views; the pages build on both; the app shell,
// which hosts the pages, is the top (main.tsx only starts it).
const layers = [["shell"], ["lib"], ["components"], ["slides", "speech"], ["workspace", "replay", "models", "settings", "audience"], ["app"]];
const src = resolve(__dirname, "../../src");
const layerOf = (folder: string) => layers.findIndex((names) => names.includes(folder));

const sources = (folder: string): string[] =>
  readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });

const specifiers = (text: string) =>
  [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)].map((match) => match[1]);

// The top folder under src/ a path lies in or names (its index), "" for a file directly in src/.
const topFolder = (path: string) => {
  const parts = relative(src, path).split(sep);
  return parts.length > 1 || (existsSync(path) && statSync(path).isDirectory()) ? parts[0] : "";
};

it("every folder of the front end imports only from its own folder and the layers below", () => {
  const folders = readdirSync(src, { withFileTypes: true })
    .filter((entry) => entry.isDirectory() && sources(join(src, entry.name)).length > 0)
    .map((entry) => entry.name);
  expect(folders).toContain("lib");
  // A new folder of code is given its place in the layers before it is used.
  expect(folders.filter((folder) => layerOf(folder) < 0)).toEqual([]);
  const wrong = folders.flatMap((folder) =>
    sources(join(src, folder)).flatMap((file) =>
      specifiers(readFileSync(file, "utf8"))
        .filter((specifier) => specifier.startsWith("."))
        .map((specifier) => resolve(dirname(file), specifier))
        .filter((target) => {
          const to = topFolder(target);
          return to !== folder && !(to !== "" && layerOf(to) >= 0 && layerOf(to) < layerOf(folder));
        })
        .map((target) => `${relative(src, file)} -> ${relative(src, target)}`),
    ),
  );
  expect(wrong).toEqual([]);
});
