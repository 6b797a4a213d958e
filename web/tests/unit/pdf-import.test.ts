import "./with-resolvers";
import { describe, expect, it, vi } from "vitest";
import { streamPdfFile, type StreamOptions } from "../../src/lib/pdf/import";

const block = 1 << 16;

describe("streamPdfFile", () => {
  const bytes = (size: number) => new Uint8Array(size).map((_, i) => (i * 7 + (i >> 3)) & 0xff);

  // What reaches the store and pdf.js, in order; pdf.js takes each progressive slice over.
  const stream = (file: Blob, options: StreamOptions) => {
    const events: string[] = [];
    const stored = new Uint8Array(file.size);
    const read: Uint8Array[] = [];
    let readBytes = 0;
    const ranges: [number, Uint8Array][] = [];
    const { source, read: done } = streamPdfFile(
      file,
      (offset, slice) => {
        events.push(`store ${offset}+${slice.length}`);
        stored.set(slice, offset);
      },
      options,
    );
    source.onDataProgressiveRead = (slice: Uint8Array) => {
      events.push(`pdf ${readBytes}+${slice.length}`);
      read.push(slice.slice());
      readBytes += slice.length;
    };
    source.onDataProgressiveDone = () => events.push("done");
    source.onDataRange = (begin: number, chunk: Uint8Array) => ranges.push([begin, chunk]);
    const whole = () => {
      const out = new Uint8Array(readBytes);
      read.reduce((at, chunk) => (out.set(chunk, at), at + chunk.length), 0);
      return out;
    };
    return { events, stored, ranges, source, done, read: whole };
  };

  it.each([
    ["an empty file", 0, { tailBytes: 8 }, ["done"]],
    ["a file no bigger than its tail", 8, { tailBytes: 8 }, ["store 0+8", "pdf 0+8", "done"]],
    [
      "slices doubling up to the largest, then the tail",
      3 * block + 100,
      { firstSlice: 10_000, largestSlice: 40_000, slicesAhead: 1, tailBytes: 100 },
      ["store 196608+100", "store 0+10000", "pdf 0+10000", "store 10000+20000", "pdf 10000+20000", "store 30000+40000", "pdf 30000+40000",
        "store 70000+40000", "pdf 70000+40000", "store 110000+40000", "pdf 110000+40000", "store 150000+40000", "pdf 150000+40000",
        "store 190000+6608", "pdf 190000+6608", "pdf 196608+100", "done"],
    ],
  ])("hands every byte of %s to the store and to pdf.js in file order", async (_name, size, options, order) => {
    const source = bytes(size);
    const run = stream(new Blob([source]), options);
    await run.done;
    expect(run.events).toEqual(order);
    expect(run.stored).toEqual(source);
    expect(run.read()).toEqual(source);
  });

  it("answers pdf.js's ranges in the tail and its small look-ups before it; a big range waits for the slices", async () => {
    const source = bytes(4 * block + 300);
    const run = stream(new Blob([source]), { firstSlice: 4 * block, tailBytes: 300, slicesAhead: 1 });
    // Asked before the tail is read: answered once it is.
    run.source.requestDataRange(4 * block, source.length);
    run.source.requestDataRange(block, 2 * block);
    run.source.requestDataRange(0, 3 * block);
    await run.done;
    await new Promise((r) => setTimeout(r, 0));
    expect(run.ranges.map(([begin, chunk]) => [begin, chunk.length]).sort((a, b) => a[0] - b[0])).toEqual([
      [block, block],
      [4 * block, 300],
    ]);
    for (const [begin, chunk] of run.ranges) expect(chunk).toEqual(source.subarray(begin, begin + chunk.length));
  });

  it.each([
    ["a slice", 2],
    ["the tail", 1],
  ])("fails when %s cannot be read", async (_name, failing) => {
    const file = new Blob([bytes(3 * block)]);
    const slice = file.slice.bind(file);
    let calls = 0;
    vi.spyOn(file, "slice").mockImplementation((...args) => {
      const part = slice(...args);
      if (++calls === failing) vi.spyOn(part, "arrayBuffer").mockRejectedValue(new Error("unreadable"));
      return part;
    });
    await expect(stream(file, { firstSlice: block, tailBytes: block }).done).rejects.toThrow("unreadable");
  });
});
