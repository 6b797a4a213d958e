// @ts-check
// The opener's half in the page: a click on a link that leaves the page (a new tab, or with
// Ctrl or Shift) opens its address with the desktop's default handler instead.
window.addEventListener("click", (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
  if (!(a instanceof HTMLAnchorElement)) return;
  // Target keywords are case-insensitive.
  if (a.target.toLowerCase() !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
  let url;
  try {
    url = new URL(a.href, window.location.href);
  } catch {
    return;
  }
  if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
  e.preventDefault();
  /** @type {any} */ (window).__shellIpc.op("opener.open_url", { url: url.href }).catch(() => {});
});
