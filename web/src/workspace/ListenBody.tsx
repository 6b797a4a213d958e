// Body of the dialog "listen": the voice preview of the current page's script.
import type { Connection } from "../lib/document/schema";
import { VoicePreview } from "../speech/VoicePreview";

export function ListenBody({ connection, text, initialVoice }: { connection: Connection | undefined; text: string; initialVoice: string }) {
  return <VoicePreview connection={connection} text={text} initialVoice={initialVoice} />;
}
