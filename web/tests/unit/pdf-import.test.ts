import { describe, expect, it } from "vitest";
import { readFileTwice } from "../../src/workspace/pdf-import";

describe("readFileTwice", () => {
  const bytes = (size: number) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 3)) & 0xff);

  it.each([
    ["an empty file", 0],
    ["one byte", 1],
    ["one slice exactly", 8],
    ["one byte past a slice", 9],
    ["a short last slice", 21],
  ])("gives two equal, separate copies of %s", async (_name, size) => {
    const source = bytes(size);
    const [first, second] = await readFileTwice(new Blob([source]), 8);
    expect(first).toEqual(source);
    expect(second).toEqual(source);
    expect(first.buffer).not.toBe(second.buffer);
  });
});
