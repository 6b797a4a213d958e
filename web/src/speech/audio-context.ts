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

type FileDecoder = Pick<BaseAudioContext, "decodeAudioData">;

let extra: { sampleRate: number; decoder: FileDecoder } | null = null;

/**
 * A file decoder that keeps a file's own sample rate: the shared context when it runs at that
 * rate, else one offline context beside it, kept only until a file of another rate comes.
 * Null when the platform cannot make one.
 */
export function fileDecoderAt(sampleRate: number): FileDecoder | null {
  if (shared?.sampleRate === sampleRate) return shared;
  if (extra?.sampleRate !== sampleRate) {
    try {
      extra = { sampleRate, decoder: new OfflineAudioContext(1, 1, sampleRate) };
    } catch {
      return null;
    }
  }
  return extra.decoder;
}
