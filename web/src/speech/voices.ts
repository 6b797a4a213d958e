// Voice ids offered as completions for OpenAI's own speech models; any other id may be typed.
import { trimText } from "../lib/text";
import type { Connection } from "../lib/document/schema";

export const openAIVoiceIds = ["alloy", "ash", "coral", "echo", "fable", "onyx", "nova", "sage", "shimmer"] as const;
export const extendedOpenAIVoiceIds = [...openAIVoiceIds, "ballad", "verse", "marin", "cedar"] as const;

export function voiceSuggestions(connection: Pick<Connection, "vendor" | "model"> | undefined): readonly string[] {
  if (connection?.vendor !== "OpenAI") return [];
  const model = trimText(connection.model);
  if (model === "tts-1" || model === "tts-1-hd") return openAIVoiceIds;
  const family = "gpt-4o-mini-tts";
  if (model.startsWith(family) && (model.length === family.length || model[family.length] === "-")) {
    return extendedOpenAIVoiceIds;
  }
  return [];
}
