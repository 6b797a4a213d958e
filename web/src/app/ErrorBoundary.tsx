import { Component, type ReactNode } from "react";
import { Button } from "../components/ui/button";

// Replaces a window's view with a static page when rendering, or an effect after it, fails.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="startup-error" role="alert">
        <h1>工作台暂时无法显示</h1>
        <p>已保存的数据仍保留在本机。请重新打开窗口。</p>
        <Button className="primary" onClick={() => window.location.reload()}>
          重新加载
        </Button>
      </div>
    );
  }
}

export function StartupError() {
  return (
    <div className="startup-error">
      <h1>无法打开本地工作空间</h1>
      <p>原有数据未被覆盖。请检查磁盘空间和应用数据目录权限，然后重试。</p>
      <Button variant="ghost" onClick={() => window.location.reload()}>
        重新加载
      </Button>
    </div>
  );
}
