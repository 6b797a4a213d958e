// A stand-in for the platform's audio output and timers, on one clock that the test advances:
// sources end when the audio clock passes their end, the interval timers fire on schedule.
import type { SpeechEvent } from "../../src/lib/bridge/bridge";
import type { PlayerEnvironment } from "../../src/speech/player";

export class FakeBuffer {
  readonly data: Float32Array[];
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.data = Array.from({ length: numberOfChannels }, () => new Float32Array(length));
  }
  get duration() {
    return this.length / this.sampleRate;
  }
  copyToChannel(samples: Float32Array, channel: number) {
    this.data[channel].set(samples);
  }
}

export class FakeSource {
  buffer: FakeBuffer | null = null;
  playbackRate = { value: 1 };
  onended: (() => void) | null = null;
  startAt: number | undefined;
  stopped = false;
  connected = false;
  constructor(private readonly owner: FakeAudio) {}
  connect() {
    this.connected = true;
  }
  disconnect() {
    this.connected = false;
  }
  start(at: number) {
    this.startAt = at;
    this.owner.started.push(this);
  }
  stop() {
    this.stopped = true;
  }
  get endAt() {
    return this.startAt! + this.buffer!.duration / this.playbackRate.value;
  }
}

interface Job {
  connectionId: string;
  text: string;
  voice: string;
  send: (event: SpeechEvent) => void;
  refuse: (failure: unknown) => void;
  stops: number;
}

export class FakeAudio {
  /** Milliseconds on the page's monotonic clock; the audio clock runs with it. */
  ms = 1000;
  readonly audioOrigin = 3;
  started: FakeSource[] = [];
  jobs: Job[] = [];
  decodes: { bytes: Uint8Array; resolve: (seconds: number) => void; reject: (error: unknown) => void }[] = [];
  private timers = new Map<number, { run: () => void; every: number; next: number }>();
  private nextTimer = 1;

  readonly destination = {};

  get currentTime() {
    return this.audioOrigin + this.ms / 1000;
  }

  createBuffer(channels: number, length: number, sampleRate: number) {
    return new FakeBuffer(channels, length, sampleRate);
  }

  createBufferSource() {
    return new FakeSource(this);
  }

  // Whole files: the test answers each decode with a duration, or a failure.
  decodeAudioData(data: ArrayBuffer) {
    return new Promise((resolve, reject) => {
      this.decodes.push({
        bytes: new Uint8Array(data),
        resolve: (seconds) => resolve(new FakeBuffer(1, Math.round(seconds * 1000), 1000)),
        reject,
      });
    });
  }

  get activeTimers() {
    return this.timers.size;
  }

  environment(): PlayerEnvironment {
    return {
      context: () => this as never,
      now: () => this.ms,
      startSpeechJob: (connectionId, text, voice, send, refuse) => {
        const job: Job = { connectionId, text, voice, send, refuse, stops: 0 };
        this.jobs.push(job);
        return () => job.stops++;
      },
      setInterval: (run, every) => {
        const id = this.nextTimer++;
        this.timers.set(id, { run, every, next: this.ms + every });
        return id;
      },
      clearInterval: (id) => this.timers.delete(id as number),
    };
  }

  /** Moves both clocks forward in 1 ms steps, ending sources and firing timers on the way. */
  async advance(ms: number) {
    for (let i = 0; i < ms; i++) {
      this.ms += 1;
      for (const source of this.started) {
        if (!source.stopped && source.onended && source.endAt <= this.currentTime + 1e-9) {
          const ended = source.onended;
          source.onended = null;
          ended();
        }
      }
      for (const timer of [...this.timers.values()]) {
        if (this.ms >= timer.next) {
          timer.next += timer.every;
          timer.run();
        }
      }
    }
    await settle();
  }
}

/** Lets queued promise steps run. */
export async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
