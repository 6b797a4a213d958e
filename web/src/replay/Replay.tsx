// Stand-in for the session replay until it is built.
import type { ReplayProps } from "../app/hosting";
import { Button } from "../components/ui/button";

export function Replay({ onBack }: ReplayProps) {
  return (
    <div className="replay-shell">
      <Button variant="outline" className="secondary" onClick={onBack}>
        返回
      </Button>
    </div>
  );
}
