// Markup that the app shell and the project workspace both draw in their frames.
import type { ReactNode } from "react";
import { Button } from "./ui/button";

export function Brand({ onActivate }: { onActivate: () => void }) {
  return (
    <a
      className="brand"
      href="#"
      onClick={(event) => {
        event.preventDefault();
        onActivate();
      }}
    >
      <span className="brand-mark">Z</span>
      <span>Zemta</span>
      <span className="brand-dot" />
    </a>
  );
}

export function NavButton({
  label,
  icon,
  active,
  onClick,
  title,
  children,
}: {
  label: string;
  icon: ReactNode;
  active: boolean;
  onClick: () => void;
  title?: string;
  children?: ReactNode;
}) {
  return (
    <Button variant="ghost" className={active ? "nav active" : "nav"} aria-label={label} title={title} onClick={onClick}>
      {icon}
      <span className="nav-label">{label}</span>
      {children}
    </Button>
  );
}

export function AppFooter() {
  return (
    <footer className="app-footer">
      <span>Zemta · 让知识，自然传递。</span>
      <span>
        本地工作空间 <i className="mint-dot" />
      </span>
    </footer>
  );
}
