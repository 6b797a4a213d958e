import { useEffect, type CSSProperties } from "react";
import { Toaster as Sonner, toast, type ToasterProps } from "sonner";

export function Toaster(props: ToasterProps) {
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
      {...props}
    />
  );
}

// Shows each new non-empty notice once as a plain toast; renders nothing itself.
export function ToastNotice({ message }: { message: string }) {
  useEffect(() => {
    if (message) toast(message);
  }, [message]);
  return null;
}
