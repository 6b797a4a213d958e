// What the other areas use of speech playback.
export { ensureAudioContext } from "./audio-context";
export { failureText } from "./failure";
export { SpeechStreamPlayer, type SpeechMetrics } from "./player";
export { useNarration } from "./useNarration";
export { VoiceIdInput } from "./VoiceIdInput";
export { VoicePreview } from "./VoicePreview";
