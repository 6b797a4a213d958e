// @vitest-environment jsdom
import { beforeEach, expect, it } from "vitest";
import { importRefusal, noteImportUnderWay, takeInterruptedImport } from "../../src/lib/pdf/interrupted";

beforeEach(() => localStorage.clear());

it("tells once of an import the last page did not live to end, and of none that ended", () => {
  noteImportUnderWay();
  expect(takeInterruptedImport()).toBe(importRefusal);
  expect(takeInterruptedImport()).toBe("");

  const ended = noteImportUnderWay();
  ended();
  expect(takeInterruptedImport()).toBe("");

  // A page let go of in the usual way (a closed window) leaves no note.
  noteImportUnderWay();
  window.dispatchEvent(new Event("pagehide"));
  expect(takeInterruptedImport()).toBe("");
});
