// Forgiving Base64 (standard alphabet, padding optional, ASCII white space ignored), straight to
// bytes: a whole audio file arrives as one long text, and the platform's decoder only gives a
// binary string that would need a second pass.

const invalid = -1;
const space = -2;
const pad = -3;

const table = new Int8Array(128).fill(invalid);
"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".split("").forEach((ch, i) => {
  table[ch.charCodeAt(0)] = i;
});
for (const ch of "\t\n\f\r ") table[ch.charCodeAt(0)] = space;
table["=".charCodeAt(0)] = pad;

type NativeBase64 = { fromBase64?: (text: string, options: { lastChunkHandling: "strict" }) => Uint8Array<ArrayBuffer> };

/** The bytes of Base64 text; invalid text raises the platform's own error. */
export function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  // The platform's native decoder, where there is one, takes the strict form (padded, no stray
  // bits), which the forgiving rules decode to the same bytes; a whole file decodes many times
  // faster so. Everything else goes the long way.
  const native = Uint8Array as unknown as NativeBase64;
  if (native.fromBase64) {
    try {
      return native.fromBase64(text, { lastChunkHandling: "strict" });
    } catch {
      // not in the strict form
    }
  }
  const bytes = decode(text);
  if (bytes !== null) return bytes;
  // Let the platform's decoder name the fault; it refuses exactly what the rules refuse.
  const binary = atob(text);
  return Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
}

function decode(text: string): Uint8Array<ArrayBuffer> | null {
  // Count the alphabet characters and find where padding begins, white space left out.
  let count = 0;
  let pads = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    const kind = code < 128 ? table[code] : invalid;
    if (kind === space) continue;
    if (kind === invalid) return null;
    if (kind === pad) pads++;
    else if (pads > 0) return null;
    else count++;
  }
  // One or two trailing '=' are dropped only when they complete a group of four.
  if (pads > 0 && (pads > 2 || (count + pads) % 4 !== 0)) return null;
  if (count % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((count * 3) / 4));
  let bits = 0;
  let held = 0;
  let at = 0;
  for (let i = 0; i < text.length && at < out.length; i++) {
    const code = text.charCodeAt(i);
    const value = table[code];
    if (value < 0) continue;
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[at++] = (bits >> held) & 0xff;
    }
  }
  return out;
}
