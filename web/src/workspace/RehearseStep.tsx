// The rehearse step's content (readiness check, meeting link, speaker voice, share plan).
import type { WorkspaceApi } from "./step-props";

export function RehearseStep(_props: { api: WorkspaceApi }) {
  return <section className="rehearsal" />;
}
