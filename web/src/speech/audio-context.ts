// The page's one audio output: made on first need from a user's click, then kept for the life
// of the page (never closed or suspended), and shared by every player.

let shared: AudioContext | null = null;

export function sharedAudioContext(): AudioContext | null {
  return shared;
}

/** Creates the shared context if needed and asks it to resume; fails when output is refused. */
export function ensureAudioContext(): Promise<void> {
  try {
    shared ??= new AudioContext();
    return shared.resume();
  } catch (error) {
    return Promise.reject(error);
  }
}
