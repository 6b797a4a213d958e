// Stand-in for the project workspace until it is built: it keeps the hosting contract (saves
// once when shown, offers the way back) and nothing more.
import { ChevronLeft } from "lucide-react";
import { useEffect } from "react";
import type { WorkspaceProps } from "../app/hosting";
import { Button } from "../components/ui/button";

export function ProjectWorkspace({ initialData, onSave, onBack }: WorkspaceProps) {
  useEffect(() => {
    onSave(initialData);
    // Saved once on show; the data never changes here.
  }, []);
  return (
    <div className="app-shell workspace-placeholder">
      <main className="main">
        <Button variant="outline" className="secondary" onClick={onBack}>
          <ChevronLeft size={16} />
          返回项目
        </Button>
      </main>
    </div>
  );
}
