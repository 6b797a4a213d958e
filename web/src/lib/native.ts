// The narrow view of the shell's page-side bridge that the rest of the front end relies on.
export interface NativeChannel<T> {
  onmessage: (message: T) => void;
}

export interface NativePort {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  createChannel<T>(): NativeChannel<T>;
}

export interface ShellPort extends NativePort {
  isDesktop(): boolean;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  /** The attribute (name and value) that turns an element into a window-drag handle. */
  dragRegion: Record<string, string>;
}

const unavailable = () => Promise.reject("桌面运行时不可用");

// Stands in until the page runs inside the desktop shell; the page then takes the preview path.
export const shell: ShellPort = {
  isDesktop: () => false,
  invoke: unavailable,
  createChannel: <T,>() => ({ onmessage: (_: T) => {} }),
  listen: unavailable,
  openUrl: async (url) => {
    window.open(url, "_blank", "noopener");
  },
  dragRegion: {},
};
