import { useEffect, useSyncExternalStore, type CSSProperties } from "react";
import { Toaster as Sonner, toast, type ToasterProps } from "sonner";

// A window this small has no free strip along its bottom edge: the prepare step's readiness
// strip and the live step's file name lie there, and toasts would sit over them.
const compactWindow = "(max-width: 1200px), (max-height: 760px)";

function useMediaQuery(query: string): boolean {
  return useSyncExternalStore(
    (changed) => {
      const list = window.matchMedia(query);
      list.addEventListener("change", changed);
      return () => list.removeEventListener("change", changed);
    },
    () => window.matchMedia(query).matches,
  );
}

/** `compactPosition`, when given, is where toasts go in a compact window instead. */
export function Toaster({
  compactPosition,
  position,
  ...props
}: ToasterProps & { compactPosition?: ToasterProps["position"] }) {
  const compact = useMediaQuery(compactWindow);
  return (
    <Sonner
      className="toaster group"
      style={
        {
          "--normal-bg": "var(--popover)",
          "--normal-text": "var(--popover-foreground)",
          "--normal-border": "var(--border)",
          "--border-radius": "var(--radius)",
        } as CSSProperties
      }
      position={compact && compactPosition ? compactPosition : position}
      {...props}
    />
  );
}

// The toast each text is shown in, while it is shown.
const shownAs = new Map<string, string | number>();

// Shows `text` in a toast in front of the others; a toast still showing the same text leaves,
// so that a text is never shown twice at once and the latest showing is never hidden behind.
function showToast(text: string) {
  const earlier = shownAs.get(text);
  if (earlier !== undefined) toast.dismiss(earlier);
  const forget = () => shownAs.get(text) === id && shownAs.delete(text);
  const id = toast(text, { onDismiss: forget, onAutoClose: forget });
  shownAs.set(text, id);
}

// Shows each new non-empty notice once as a plain toast; renders nothing itself. A change of
// `repeat` shows the current notice again: for an event the user must see each time it happens
// (a save that failed once more), although its text is the one already set.
export function ToastNotice({ message, repeat = 0 }: { message: string; repeat?: number }) {
  useEffect(() => {
    if (message) showToast(message);
  }, [message, repeat]);
  return null;
}
