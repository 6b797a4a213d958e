// The page half of the desktop shell: command calls, channels, events, the opener and the drag
// region. The transport itself is the shell's script, present in every page it serves; outside
// the shell `isDesktop()` is false and calls reject.

// The transport's types are those shell/page/ipc.js declares (its script's types are global).

/** An event as delivered to a listener. */
export type ShellEvent<T> = ShellIpcEvent<T>;

/** Ends a subscription made with `listen`. */
export type UnlistenFn = () => void;

/**
 * Arguments of a command: one JSON object. Typed arrays and ArrayBuffers anywhere in it travel
 * in binary and arrive as byte lists; a `Channel` travels as its reference.
 */
export type InvokeArgs = Record<string, unknown>;

// Where the transport cannot have the engine copy files, it has no `stageFile`.
type Transport = Omit<ShellIpc, "stageFile"> & Partial<Pick<ShellIpc, "stageFile">>;

function transport(): Transport | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { __shellIpc?: Transport }).__shellIpc;
}

function requireTransport(): Transport {
  const ipc = transport();
  if (!ipc) throw new Error("not running inside the desktop shell");
  return ipc;
}

/** Whether the page runs inside the desktop shell. */
export function isDesktop(): boolean {
  return transport() !== undefined;
}

/**
 * Calls a native command. Resolves with its JSON answer, or with an ArrayBuffer for a binary
 * answer; rejects with the native side's error text (a string).
 */
export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return (await requireTransport().invoke(command, args)) as T;
}

/**
 * Calls a native command with its argument object given as JSON text, or as the texts whose
 * concatenation it is, which is sent as it is: for big plain documents that the caller has
 * serialised already.
 */
export async function invokeJson<T = unknown>(command: string, args: string | readonly string[]): Promise<T> {
  return (await requireTransport().invokeJson(command, args)) as T;
}

/**
 * A binary argument of `total` bytes that goes to the native side in parts as the caller gets
 * them, ahead of the call it is passed to, which takes it whole once every part has arrived.
 * `add` takes the part's bytes at once: the caller may hand its buffer on right after. Pass it
 * to one call, or `abandon` it.
 */
export type StagedBytes = ShellIpcStagedBytes;

export function stageBytes(total: number): StagedBytes {
  return requireTransport().stage(total);
}

/**
 * A file (any non-empty blob) as a binary argument: the engine copies it to the native side
 * itself, so its bytes never pass through the page's thread; the call it is passed to goes on
 * once the copy is whole. Pass it to one call, or `abandon` it.
 */
export type StagedFile = ShellIpcStagedFile;

/** Undefined where the transport cannot have the engine copy files (the caller sends parts). */
export function stageFile(blob: Blob): StagedFile | undefined {
  return requireTransport().stageFile?.(blob);
}

/**
 * An ordered message channel from a native task to this page. Pass it as a command argument;
 * messages arrive in the order the native side sent them.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    const ipc = transport();
    this.id = ipc ? ipc.registerChannel((message) => this.onmessage(message as T)) : -1;
  }

  /** Stops delivery to this object; later messages are dropped. */
  close(): void {
    if (this.id >= 0) transport()?.unregisterChannel(this.id);
  }

  toJSON(): { __shellChannel: number } {
    return { __shellChannel: this.id };
  }
}

/** Subscribes to an event that the native side emits to all pages. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const ipc = requireTransport();
  const id = ipc.addListener(event, handler as (event: ShellEvent<unknown>) => void);
  try {
    await ipc.op("event.listen", { event, id });
  } catch (error) {
    ipc.removeListener(event, id);
    throw error;
  }
  return () => {
    ipc.removeListener(event, id);
    ipc.op("event.unlisten", { event, id }).catch(() => {});
  };
}

/**
 * Runs `handler` when the user closes this page's window. The window disappears at once but the
 * page lives on until the promise the handler returns has settled (a few seconds at most), so it
 * can finish what must not be lost. Outside the shell it never runs. Returns the unregistration.
 */
export function onCloseRequested(handler: () => Promise<unknown> | unknown): UnlistenFn {
  const ipc = transport();
  return ipc ? ipc.addCloseHandler(handler) : () => {};
}

/**
 * Keeps the closing window, from a close handler, until `work` settles, however long it takes:
 * for work that ends by itself (a save the native side answers), never for a wait on the user.
 * Gives `work`.
 */
export function holdClose<T>(work: Promise<T>): Promise<T> {
  const ipc = transport();
  return ipc ? ipc.holdClose(work) : work;
}

/** Opens an http:, https:, mailto: or tel: address with the desktop's default handler. */
export async function openUrl(url: string): Promise<void> {
  await requireTransport().op("opener.open_url", { url });
}

/**
 * Put this attribute on an element to make it a window drag strip: pressing it starts moving
 * the window, double-clicking toggles maximisation. Only the element itself, not its children.
 */
export const dragRegionAttribute = "data-shell-drag-region";

export async function startDragging(): Promise<void> {
  await requireTransport().op("window.start_dragging", {});
}

export async function toggleMaximize(): Promise<void> {
  await requireTransport().op("window.toggle_maximize", {});
}

/** The application's name, version and identifier as the shell reports them. */
export async function getName(): Promise<string> {
  return (await requireTransport().op("app.name", {})) as string;
}
export async function getVersion(): Promise<string> {
  return (await requireTransport().op("app.version", {})) as string;
}
export async function getIdentifier(): Promise<string> {
  return (await requireTransport().op("app.identifier", {})) as string;
}
