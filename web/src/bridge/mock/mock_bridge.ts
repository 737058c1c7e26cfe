import type { Bridge, BridgeChannel, BridgeWindow, DragDropEvent, InvokeArgs, InvokeOptions, RawBody } from "../types";

// A bridge that records every call and answers from a scenario. It exists only in the mock build
// and in unit tests; production pages never load it.

export interface MockCall {
  cmd: string;
  /** The argument object with channels written as {"__channel": id}, or the raw body as given. */
  args: unknown;
  headers?: Record<string, string>;
}

export interface MockWindowCall {
  method: string;
  args: unknown[];
}

/**
 * One command's answer: a value, an error text, or a function of the arguments (channels live,
 * not serialised) whose result, awaited, is the value and whose throw is the error.
 */
export type ScenarioAnswer = { value: unknown } | { error: string } | ((args: any, mock: MockBridge) => unknown);
export type Scenario = Record<string, ScenarioAnswer>;

/** One scripted step: an application event or a channel message. */
export type MockStep = { event: string; payload?: unknown } | { channel: number | BridgeChannel; message: unknown };

export interface MockBridge extends Bridge {
  readonly calls: MockCall[];
  readonly windowCalls: MockWindowCall[];
  home: string;
  /** Replaces the scenario, or lays the given answers over it with `merge`. */
  setScenario(scenario: Scenario, merge?: boolean): void;
  /** Delivers an application event to its listeners, after everything queued before it. */
  emit(name: string, payload?: unknown): Promise<void>;
  /** Delivers a message on a channel, after everything queued before it. */
  send(channel: number | BridgeChannel, message: unknown): Promise<void>;
  /** Plays steps in order. */
  play(steps: MockStep[]): Promise<void>;
  focus(focused: boolean): Promise<void>;
  dragDrop(event: DragDropEvent): Promise<void>;
  /** Resolves once every queued delivery has run. */
  settled(): Promise<void>;
  /** Forgets calls, listeners and channels; keeps the scenario. */
  reset(): void;
}

class MockChannel<T> implements BridgeChannel<T> {
  onmessage: ((message: T) => void) | null = null;
  constructor(readonly id: number) {}
  toJSON() {
    return { __channel: this.id };
  }
}

function isRaw(args: unknown): args is RawBody {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args) || (typeof Blob !== "undefined" && args instanceof Blob);
}

function textOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return "неизвестная ошибка";
}

export function createMockBridge(initial: Scenario = {}, home = "/home/user"): MockBridge {
  let scenario: Scenario = { ...initial };
  let nextChannel = 1;
  let queue: Promise<void> = Promise.resolve();
  const channels = new Map<number, MockChannel<unknown>>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const focusListeners = new Set<(focused: boolean) => void>();
  const dropListeners = new Set<(event: DragDropEvent) => void>();

  const enqueue = (run: () => void): Promise<void> => {
    queue = queue.then(run).catch(() => {});
    return queue;
  };
  const subscribe = <T>(set: Set<T>, cb: T) => {
    set.add(cb);
    return () => {
      set.delete(cb);
    };
  };
  const channelOf = (c: number | BridgeChannel) => (typeof c === "number" ? channels.get(c) : (c as MockChannel<unknown>));

  const answer = async (cmd: string, args: unknown): Promise<unknown> => {
    const a = scenario[cmd];
    if (a === undefined) throw `нет ответа для команды «${cmd}» в сценарии`;
    if (typeof a === "function") return await a(args, mock);
    if ("error" in a) throw a.error;
    return a.value;
  };

  const windowCall = (method: string, ...args: unknown[]) => {
    mock.windowCalls.push({ method, args });
    return Promise.resolve();
  };
  const win: BridgeWindow = {
    // The quick window's page is the quick window, as the shell labels it.
    label: typeof location !== "undefined" && location.pathname.endsWith("/quick.html") ? "quick" : "main",
    setTheme: (theme) => windowCall("setTheme", theme),
    setBadgeCount: (count) => windowCall("setBadgeCount", count),
    onFocusChanged: (cb) => subscribe(focusListeners, cb),
    startDragging: () => windowCall("startDragging"),
    close: () => windowCall("close"),
    minimize: () => windowCall("minimize"),
    toggleMaximize: () => windowCall("toggleMaximize"),
    setFocus: () => windowCall("setFocus"),
  };

  const mock: MockBridge = {
    calls: [],
    windowCalls: [],
    home,
    invoke<T>(cmd: string, args: InvokeArgs = {}, options?: InvokeOptions): Promise<T> {
      const call: MockCall = { cmd, args: isRaw(args) ? args : JSON.parse(JSON.stringify(args)) };
      if (options?.headers) call.headers = { ...options.headers };
      mock.calls.push(call);
      const reply = !isRaw(args) ? (args as Record<string, unknown>).reply : undefined;
      if (reply instanceof MockChannel) {
        // Reply style: the command returns at once and its outcome comes as one channel message.
        answer(cmd, args).then(
          (value) => mock.send(reply, { ok: true, value }),
          (e) => mock.send(reply, { ok: false, error: textOf(e) }),
        );
        return Promise.resolve(null as T);
      }
      return answer(cmd, args).then(
        (v) => v as T,
        (e) => Promise.reject(textOf(e)),
      );
    },
    channel<T>() {
      const c = new MockChannel<T>(nextChannel++);
      channels.set(c.id, c as MockChannel<unknown>);
      return c;
    },
    listen<T>(name: string, cb: (payload: T) => void) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      return subscribe(set, cb as (payload: unknown) => void);
    },
    window: win,
    onDragDrop: (cb) => subscribe(dropListeners, cb),
    homeDir: () => Promise.resolve(mock.home),
    // The test server answers "/asset/<encoded path>" from its fixtures, as the shell's asset
    // protocol answers from the attachments folder.
    convertFileSrc: (path) => (typeof location !== "undefined" ? location.origin : "") + "/asset/" + encodeURIComponent(path),
    setScenario(next, merge = false) {
      scenario = merge ? { ...scenario, ...next } : { ...next };
    },
    emit(name, payload) {
      return enqueue(() => {
        for (const cb of [...(listeners.get(name) ?? [])]) cb(payload);
      });
    },
    send(channel, message) {
      return enqueue(() => {
        const c = channelOf(channel);
        c?.onmessage?.(message);
      });
    },
    async play(steps) {
      for (const step of steps) {
        if ("event" in step) await mock.emit(step.event, step.payload);
        else await mock.send(step.channel, step.message);
      }
    },
    focus(focused) {
      return enqueue(() => focusListeners.forEach((cb) => cb(focused)));
    },
    dragDrop(event) {
      return enqueue(() => dropListeners.forEach((cb) => cb(event)));
    },
    settled: () => queue,
    reset() {
      mock.calls.length = 0;
      mock.windowCalls.length = 0;
      listeners.clear();
      channels.clear();
      focusListeners.clear();
      dropListeners.clear();
    },
  };
  return mock;
}
