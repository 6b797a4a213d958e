// A page's notice: each new non-empty text is shown once and cleared a while after it was set
// (3 seconds in the workspace; the app shell gives its own time); setting the text already shown
// changes nothing (and does not extend its time).
export const noticeLifetimeMs = 3000;

interface Timers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: any) => void;
}

export function createNotice(onChange: (text: string) => void, timers: Timers = globalThis, lifetimeMs = noticeLifetimeMs) {
  let current = "";
  let timer: unknown;
  const show = (text: string) => {
    if (text === current) return;
    current = text;
    timers.clearTimeout(timer);
    onChange(text);
    if (text !== "")
      timer = timers.setTimeout(() => {
        current = "";
        onChange("");
      }, lifetimeMs);
  };
  return { show, dispose: () => timers.clearTimeout(timer) };
}
