// An import under way, noted where the page that comes after finds it. The engine ends a web
// process that holds more than its bound (a deck that decodes beyond what the native check saw),
// and the window comes back with a fresh page: that page tells of the import that never ended.
// The note is kept in local storage, which outlives the web process (session storage dies with
// it), and goes when the page is let go of in the usual way: only a page that died leaves it.
const key = "zemta-import-under-way";

export const importRefusal = "无法读取该 PDF，请检查文件或密码保护";

const forget = () => {
  try {
    localStorage.removeItem(key);
  } catch {}
};

// Notes an import as under way until the returned function is called.
export function noteImportUnderWay(): () => void {
  try {
    localStorage.setItem(key, "1");
  } catch {
    return () => {};
  }
  window.addEventListener("pagehide", forget);
  return () => {
    window.removeEventListener("pagehide", forget);
    forget();
  };
}

// The refusal to show once, when an import was under way as the last page died; else "".
export function takeInterruptedImport(): string {
  try {
    const under = localStorage.getItem(key) !== null;
    forget();
    return under ? importRefusal : "";
  } catch {
    return "";
  }
}
