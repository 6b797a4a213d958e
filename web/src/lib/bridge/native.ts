// The narrow view of the shell's page-side bridge that the rest of the front end relies on, so
// the bridge client can also run against an in-memory native side.
import {
  Channel,
  dragRegionAttribute,
  holdClose,
  invoke,
  invokeJson,
  isDesktop,
  listen,
  onCloseRequested,
  openUrl,
  stageBytes,
  stageFile,
  type StagedBytes,
  type StagedFile,
} from "../../shell";

export interface NativeChannel<T> {
  onmessage: (message: T) => void;
}

export interface NativePort {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Calls a command whose argument object is already JSON text (sent as it is). */
  /** `args`: the argument object as JSON text, or as the texts whose concatenation it is. */
  invokeJson?<T = unknown>(command: string, args: string | readonly string[]): Promise<T>;
  createChannel<T>(): NativeChannel<T>;
  /** A binary argument sent in parts ahead of its call; without it, calls take whole bytes. */
  stageBytes?(total: number): StagedBytes;
  /** A non-empty file as a binary argument that the native side copies itself, where it can. */
  stageFile?(file: Blob): StagedFile | undefined;
}

export interface ShellPort extends NativePort {
  isDesktop(): boolean;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  /** Runs the handler when the user closes the window, which waits for its promise (bounded). */
  onCloseRequested(handler: () => Promise<unknown> | unknown): () => void;
  /** From a close handler: the window stays until `work` settles, however long it takes. */
  holdClose<T>(work: Promise<T>): Promise<T>;
  /** The attribute that turns an element into a window-drag handle. */
  dragRegion: Record<string, string>;
}

export const shell: ShellPort = {
  isDesktop,
  invoke: (command, args) => invoke(command, args),
  invokeJson: (command, args) => invokeJson(command, args),
  createChannel: <T,>() => new Channel<T>(),
  stageBytes,
  stageFile,
  listen: <T,>(event: string, handler: (payload: T) => void) => listen<T>(event, (message) => handler(message.payload)),
  openUrl,
  onCloseRequested,
  holdClose,
  dragRegion: { [dragRegionAttribute]: "" },
};
