import { deflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { guardInflation, InflateBoundError } from "../../src/lib/pdf/guard";

const limit = 1 << 20;

// A file of numbered objects; a stream object is given as its dictionary's entries (LEN standing
// for its data's length) and its data.
function pdf(objects: (string | [string, Uint8Array])[]): Uint8Array<ArrayBuffer> {
  const parts: Buffer[] = [Buffer.from("%PDF-1.7\n")];
  objects.forEach((body, index) => {
    parts.push(Buffer.from(`${index + 1} 0 obj\n`));
    if (typeof body === "string") parts.push(Buffer.from(body));
    else parts.push(Buffer.from(`<< ${body[0].replace("LEN", String(body[1].length))} >>\nstream\r\n`), Buffer.from(body[1]), Buffer.from("\nendstream"));
    parts.push(Buffer.from("\nendobj\n"));
  });
  parts.push(Buffer.from("trailer\n<< /Root 1 0 R >>\n%%EOF\n"));
  return new Uint8Array(Buffer.concat(parts));
}

const zeros = (size: number) => new Uint8Array(size);
const twice = (data: Uint8Array) => deflateSync(deflateSync(data));

// Feeds the file in pieces of `piece` bytes, its last piece first as the import does.
async function check(file: Uint8Array<ArrayBuffer>, piece = file.length): Promise<string> {
  const guard = guardInflation(new Blob([file]), limit);
  const starts = Array.from({ length: Math.ceil(file.length / piece) }, (_, i) => i * piece);
  for (const start of [starts.pop()!, ...starts]) guard.add(start, file.slice(start, start + piece));
  return guard.done.then(
    () => "read",
    (failure) => (failure instanceof InflateBoundError ? "refused" : `failed: ${failure}`),
  );
}

describe("guardInflation", () => {
  const catalog = "<< /Type /Catalog >>";
  it.each([
    ["two FlateDecode layers beyond the bound", [catalog, ["/Filter [/FlateDecode /FlateDecode]", twice(zeros(8 * limit))]], "refused"],
    ["one layer beyond the bound, its length given", [catalog, ["/Length LEN /Filter /FlateDecode", deflateSync(zeros(4 * limit))]], "refused"],
    ["the abbreviated name, length indirect", [catalog, ["/Length 19 0 R /Filter [/Fl /Fl]", twice(zeros(2 * limit))]], "refused"],
    ["two layers within the bound", [catalog, ["/Filter [/FlateDecode /FlateDecode]", twice(zeros(limit - 1000))]], "read"],
    // Only leading FlateDecode filters are undone: the hex layer is not, so nothing inflates.
    ["a filter before FlateDecode", [catalog, ["/Filter [/ASCIIHexDecode /FlateDecode]", twice(zeros(8 * limit))]], "read"],
    ["a stream without filters holding the keywords", [catalog, ["/Length 40", new TextEncoder().encode("stream\nendstream >>\nstream\n".repeat(9))]], "read"],
    ["a broken stream", [catalog, ["/Filter /FlateDecode", new Uint8Array(2000).fill(0xee)]], "read"],
    // Lengths that do not end where "endstream" is: pdf.js then looks for the keyword.
    ["a length running past the stream after it", [catalog, ["/Length 3000", zeros(10)], ["/Filter [/FlateDecode /FlateDecode]", twice(zeros(8 * limit))], "x".repeat(4000)], "refused"],
    ["a length running past the file's end", [catalog, ["/Length 99999999", zeros(10)], ["/Filter [/FlateDecode /FlateDecode]", twice(zeros(8 * limit))]], "refused"],
    ["a length short of the stream's end", [catalog, ["/Length 5 /Filter [/FlateDecode /FlateDecode]", twice(zeros(8 * limit))]], "refused"],
    ["lengths that are right, pictures' data between", [catalog, ["/Length LEN", new TextEncoder().encode(">>\nstream\n".repeat(50))], ["/Length LEN /Filter /FlateDecode", deflateSync(zeros(1000))]], "read"],
  ] as [string, (string | [string, Uint8Array])[], string][])("%s", async (_name, objects, outcome) => {
    const file = pdf(objects);
    // Whole, and in pieces that split the keywords and the dictionaries.
    expect(await check(file)).toBe(outcome);
    expect(await check(file, 7)).toBe(outcome);
  });

  it("checks the streams after a bounded one's missing end, and settles only once every piece is in", async () => {
    const good = deflateSync(zeros(1000));
    // The first stream's "endstream" is lost: the next stream's keyword ends it.
    const file = pdf([catalog, ["/Filter /FlateDecode", good], ["/Filter [/FlateDecode /FlateDecode]", twice(zeros(8 * limit))]]);
    const broken = new TextDecoder("latin1").decode(file).replace("endstream", "xxxxxxxxx");
    const bytes = Uint8Array.from(broken, (c) => c.charCodeAt(0));
    expect(await check(bytes, 1000)).toBe("refused");

    const guard = guardInflation(new Blob([bytes]), limit);
    guard.add(100, bytes.slice(100));
    const settled = await Promise.race([guard.done.then(() => "settled", () => "settled"), new Promise((r) => setTimeout(() => r("waiting"), 50))]);
    expect(settled).toBe("waiting");
  });
});
