// An import under way, noted where the page's reload finds it. The engine ends a web process
// that holds more than its bound (a deck that decodes beyond what the native check saw), and
// the window comes back with a fresh page: that page tells of the import that never ended.
const key = "zemta-import-under-way";

export const importRefusal = "无法读取该 PDF，请检查文件或密码保护";

// Notes an import as under way until the returned function is called.
export function noteImportUnderWay(): () => void {
  try {
    sessionStorage.setItem(key, "1");
  } catch {
    return () => {};
  }
  return () => {
    try {
      sessionStorage.removeItem(key);
    } catch {}
  };
}

// The refusal to show once, when an import was under way as the last page ended; else "".
export function takeInterruptedImport(): string {
  try {
    const under = sessionStorage.getItem(key) !== null;
    sessionStorage.removeItem(key);
    return under ? importRefusal : "";
  } catch {
    return "";
  }
}
