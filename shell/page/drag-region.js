// @ts-check
// The drag-region attribute: a press on an element that carries it starts a window drag, a
// double-click toggles maximisation.
document.addEventListener("mousedown", (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  if (!e.target.hasAttribute("data-shell-drag-region")) return;
  e.preventDefault();
  const op = e.detail === 2 ? "window.toggle_maximize" : "window.start_dragging";
  /** @type {any} */ (window).__shellIpc.op(op, {}).catch(() => {});
});
