import type { Bridge, BridgeChannel, BridgeWindow, KavraShim } from "./types";

// The real bridge: a thin pass-through to the shim the desktop shell installs at document start.
// The shim is looked up on every call, so a page opened outside the shell fails each call with a
// readable text instead of failing to load.

const NO_SHELL = "нет связи с приложением";

export function createShimBridge(lookup: () => KavraShim | undefined = () => window.__KAVRA__): Bridge {
  const shim = (): KavraShim => {
    const s = lookup();
    if (!s) throw NO_SHELL;
    return s;
  };
  const later = <T>(run: (s: KavraShim) => Promise<T> | T): Promise<T> => {
    try {
      return Promise.resolve(run(shim()));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const quiet = (run: (s: KavraShim) => () => void): (() => void) => {
    const s = lookup();
    return s ? run(s) : () => {};
  };
  const win: BridgeWindow = {
    get label() {
      return lookup()?.window.label ?? "";
    },
    setTheme: (theme) => later((s) => s.window.setTheme(theme)),
    setBadgeCount: (count) => later((s) => s.window.setBadgeCount(count)),
    onFocusChanged: (cb) => quiet((s) => s.window.onFocusChanged(cb)),
    startDragging: () => later((s) => s.window.startDragging()),
    close: () => later((s) => s.window.close()),
    minimize: () => later((s) => s.window.minimize()),
    toggleMaximize: () => later((s) => s.window.toggleMaximize()),
    setFocus: () => later((s) => s.window.setFocus()),
  };
  return {
    invoke: <T>(cmd: string, args?: Parameters<KavraShim["invoke"]>[1], options?: Parameters<KavraShim["invoke"]>[2]) =>
      later((s) => (options ? s.invoke(cmd, args, options) : s.invoke(cmd, args)) as Promise<T>),
    channel: <T>() => {
      const s = lookup();
      // Without a shell no command can run, so a plain holder is as good as a channel.
      return (s ? new s.Channel() : { onmessage: null }) as BridgeChannel<T>;
    },
    listen: <T>(name: string, cb: (payload: T) => void) => quiet((s) => s.listen(name, cb as (p: unknown) => void)),
    window: win,
    onDragDrop: (cb) => quiet((s) => s.onDragDrop(cb)),
    homeDir: () => later((s) => s.homeDir()),
    convertFileSrc: (path) => lookup()?.convertFileSrc(path) ?? "kavra-asset://localhost/" + encodeURIComponent(path),
  };
}
