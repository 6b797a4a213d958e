// Text rules shared by the page: white space, script counts and trimming, two-digit numbers.

export const pad2 = (n: number) => String(n).padStart(2, "0");

export const speakingRate = 220;

const whiteSpace = new Set<number>([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
  0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);

export function isScriptSpace(codePoint: number): boolean {
  return whiteSpace.has(codePoint);
}

// Code points left once every white-space character is removed; string iteration yields an
// unpaired surrogate as one element, so it counts as one.
export function countScriptChars(value: string): number {
  let count = 0;
  for (const ch of value) if (!whiteSpace.has(ch.codePointAt(0)!)) count++;
  return count;
}

// Trimming in the page uses the same white-space set as the script count.
export function trimText(value: string): string {
  let start = 0;
  let end = value.length;
  while (start < end && whiteSpace.has(value.charCodeAt(start))) start++;
  while (end > start && whiteSpace.has(value.charCodeAt(end - 1))) end--;
  return value.slice(start, end);
}
