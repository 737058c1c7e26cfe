// The one interface between the pages and the desktop shell. Two implementations exist:
// `shim.ts` over the shell's `window.__KAVRA__`, and `mock/mock_bridge.ts`, which records calls
// and answers from a scenario (mock build and unit tests only).

/** Bytes sent as the request body of a raw-body command. */
export type RawBody = ArrayBuffer | ArrayBufferView | Blob;

/** A JSON object of command arguments, or raw bytes. */
export type InvokeArgs = Record<string, unknown> | RawBody;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/**
 * A channel of the desktop shell. Placed in an argument object it serialises as
 * {"__channel": id}; messages arrive parsed, in the order the back end sent them.
 */
export interface BridgeChannel<T = unknown> {
  onmessage: ((message: T) => void) | null;
}

export type ShellTheme = "light" | "dark" | null;

export interface DragDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
  x: number;
  y: number;
}

/** The current window of the page. */
export interface BridgeWindow {
  readonly label: string;
  setTheme(theme: ShellTheme): Promise<void>;
  setBadgeCount(count: number | null): Promise<void>;
  onFocusChanged(cb: (focused: boolean) => void): () => void;
  startDragging(): Promise<void>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setFocus(): Promise<void>;
}

export interface Bridge {
  /** Calls a command; rejects with the back end's error text (a string). */
  invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T>;
  /** A new channel for the `reply` or `onEvent` argument of a command. */
  channel<T = unknown>(): BridgeChannel<T>;
  /** Subscribes to an application event; the returned function ends the subscription. */
  listen<T = unknown>(name: string, cb: (payload: T) => void): () => void;
  readonly window: BridgeWindow;
  onDragDrop(cb: (event: DragDropEvent) => void): () => void;
  homeDir(): Promise<string>;
  convertFileSrc(path: string): string;
}

/** What the desktop shell installs at document start as `window.__KAVRA__`. */
export interface KavraShim {
  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  Channel: new () => BridgeChannel<unknown>;
  listen(name: string, cb: (payload: unknown) => void): () => void;
  window: BridgeWindow;
  onDragDrop(cb: (event: DragDropEvent) => void): () => void;
  homeDir(): Promise<string>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __KAVRA__?: KavraShim;
  }
}
