import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { expect, it } from "vitest";

// lib/ is the bottom layer of the front end: the pages build on it, never the other way round.
// Its one road out is the desktop shell's page library, which sits below it like a dependency.
const src = resolve(__dirname, "../../src");
const lib = join(src, "lib");
const below = [join(src, "shell")];

const sources = (folder: string): string[] =>
  readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });

const specifiers = (text: string) =>
  [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)].map((match) => match[1]);

const inside = (path: string, folder: string) => !relative(folder, path).startsWith("..");

it("nothing under src/lib imports from outside it", () => {
  const files = sources(lib);
  expect(files.length).toBeGreaterThan(0);
  const outside = files.flatMap((file) =>
    specifiers(readFileSync(file, "utf8"))
      .filter((specifier) => specifier.startsWith("."))
      .map((specifier) => resolve(dirname(file), specifier))
      .filter((target) => !inside(target, lib) && !below.some((folder) => inside(target, folder)))
      .map((target) => `${relative(src, file)} -> ${relative(src, target)}`),
  );
  expect(outside).toEqual([]);
});
