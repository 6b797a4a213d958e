import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { decodeBase64 } from "../../src/speech/base64";

// Node's atob follows the same forgiving rules and serves as the oracle.
const viaAtob = (text: string) => Uint8Array.from(atob(text), (ch) => ch.charCodeAt(0));

describe("decodeBase64", () => {
  it.each([
    ["padded", "aGk=", "hi"],
    ["unpadded", "aGk", "hi"],
    ["two pad characters", "aA==", "h"],
    ["white space anywhere, also between pad characters", " a\tG\nk\f=\r", "hi"],
    ["ignored trailing bits", "aGl", "hi"],
    ["empty", "", ""],
  ])("decodes %s text", (_name, text, expected) => {
    expect(decodeBase64(text)).toEqual(Uint8Array.from(expected, (ch) => ch.charCodeAt(0)));
  });

  it.each([
    ["a lone character after full groups", "aGlhY"],
    ["padding inside", "aG=k"],
    ["three pad characters", "a==="],
    ["padding that does not complete a group", "aGk=="],
    ["an URL-safe character", "a-_b"],
    ["a non-ASCII character", "aGk\u00e9"],
    ["a vertical tab", "aG\vk"],
  ])("raises the platform's error for %s", (_name, text) => {
    expect(() => decodeBase64(text)).toThrow(expect.objectContaining({ name: "InvalidCharacterError" }));
  });

  it("agrees with the platform decoder on arbitrary text", () => {
    const alphabet = "ABCabcxyz0189+/= \t\n\r\f-_\u00e9".split("");
    fc.assert(
      fc.property(fc.array(fc.constantFrom(...alphabet), { maxLength: 24 }).map((chars) => chars.join("")), (text) => {
        let expected: Uint8Array | string;
        try {
          expected = viaAtob(text);
        } catch (error) {
          expected = (error as Error).name;
        }
        let actual: Uint8Array | string;
        try {
          actual = decodeBase64(text);
        } catch (error) {
          actual = (error as Error).name;
        }
        expect(actual).toEqual(expected);
      }),
      { numRuns: 3000 },
    );
  });

  it("round-trips every byte value", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 300 }), (bytes) => {
        expect(decodeBase64(Buffer.from(bytes).toString("base64"))).toEqual(bytes);
      }),
    );
  });
});
