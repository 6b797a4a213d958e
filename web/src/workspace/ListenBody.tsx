// Body of the dialog "listen": the voice preview of the current page's script.
import type { Connection } from "../lib/workspace";

export function ListenBody(_props: { connection: Connection | undefined; text: string; initialVoice: string }) {
  return null;
}
