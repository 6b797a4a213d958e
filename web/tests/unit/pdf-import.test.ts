import { describe, expect, it, vi } from "vitest";
import { streamPdfFile } from "../../src/workspace/pdf-import";

// pdf.js wants this of the engine (WebKit has it); the test runtime may not.
const promises = Promise as unknown as { withResolvers?: () => unknown };
promises.withResolvers ??= () => {
  let resolve: unknown;
  let reject: unknown;
  const promise = new Promise((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
};

describe("streamPdfFile", () => {
  const bytes = (size: number) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 3)) & 0xff);

  // Each slice reaches the store before pdf.js, which takes it over; both see the file in order.
  const stream = async (file: Blob, sliceBytes: number, ahead: number) => {
    const events: string[] = [];
    const stored = new Uint8Array(file.size);
    const read: number[] = [];
    const { source, read: done } = streamPdfFile(
      file,
      (offset, slice) => {
        events.push(`store ${offset}`);
        stored.set(slice, offset);
      },
      sliceBytes,
      ahead,
    );
    source.onDataProgressiveRead = (slice: Uint8Array) => {
      events.push(`pdf ${read.length}`);
      read.push(...slice);
    };
    source.onDataProgressiveDone = () => events.push("done");
    await done;
    return { events, stored, read: Uint8Array.from(read), source };
  };

  it.each([
    ["an empty file", 0, 8, 3, []],
    ["one slice exactly", 8, 8, 3, ["store 0", "pdf 0", "done"]],
    ["a short last slice, more slices than read ahead", 21, 8, 1, ["store 0", "pdf 0", "store 8", "pdf 8", "store 16", "pdf 16", "done"]],
  ])("hands over every byte of %s in file order", async (_name, size, sliceBytes, ahead, order) => {
    const source = bytes(size);
    const { events, stored, read } = await stream(new Blob([source]), sliceBytes, ahead);
    expect(events).toEqual(order);
    expect(stored).toEqual(source);
    expect(read).toEqual(source);
  });

  it("answers a range pdf.js asks for from the file", async () => {
    const source = bytes(40);
    const { source: transport } = await stream(new Blob([source]), 16, 2);
    const range = new Promise<[number, Uint8Array]>((resolve) => {
      transport.onDataRange = (begin: number, chunk: Uint8Array) => resolve([begin, chunk]);
    });
    transport.requestDataRange(30, 37);
    expect(await range).toEqual([30, source.subarray(30, 37)]);
  });

  it("fails when the file cannot be read", async () => {
    const file = new Blob([bytes(30)]);
    const slice = file.slice.bind(file);
    let calls = 0;
    vi.spyOn(file, "slice").mockImplementation((...args) => {
      const part = slice(...args);
      if (++calls === 2) vi.spyOn(part, "arrayBuffer").mockRejectedValue(new Error("unreadable"));
      return part;
    });
    await expect(stream(file, 8, 1)).rejects.toThrow("unreadable");
  });
});
