import { bridge } from "../bridge/current";

// Whether this page's window has the focus: document.hasFocus() at first, then every change that
// the shell reports. Everything that asks about focus goes through pageFocused.

let focused = typeof document !== "undefined" && typeof document.hasFocus === "function" ? document.hasFocus() : true;
let following = false;

export function followFocus(): void {
  if (following) return;
  following = true;
  bridge.window.onFocusChanged((f) => {
    focused = f === true;
  });
}

export function pageFocused(): boolean {
  followFocus();
  return focused;
}

/** Desktop notifications come from the main window only; the quick window raises none. */
export function isMainPage(): boolean {
  return bridge.window.label === "main";
}
