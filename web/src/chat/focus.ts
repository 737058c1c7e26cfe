import { bridge } from "../bridge/current";
import { STORAGE_KEYS, readString, removeKey, writeString } from "../lib/storage";

// Whether this page's window has the focus: document.hasFocus() at first, then every change that
// the shell reports. Everything that asks about focus goes through pageFocused.

let focused = typeof document !== "undefined" && typeof document.hasFocus === "function" ? document.hasFocus() : true;
let following = false;
const listeners = new Set<(focused: boolean) => void>();

export function followFocus(): void {
  if (following) return;
  following = true;
  bridge.window.onFocusChanged((f) => {
    focused = f === true;
    for (const cb of [...listeners]) cb(focused);
  });
}

export function pageFocused(): boolean {
  followFocus();
  return focused;
}

/** Calls `cb` on every focus change of this page's window; returns the unsubscribe. */
export function onPageFocus(cb: (focused: boolean) => void): () => void {
  followFocus();
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

/** Desktop notifications come from the main window only; the quick window raises none. */
export function isMainPage(): boolean {
  return bridge.window.label === "main";
}

// The quick window answers in a chat of its own while the main page keeps the unread marks and
// raises the notifications; the quick page tells it, through the storage both pages share, which
// chat is on screen in the focused quick window (the window hides as soon as it loses the focus).

/** The quick page: the chat its focused window shows, or null when it shows none or is not focused. */
export function setQuickOnScreen(chatId: string | null): void {
  if (chatId === null) removeKey(STORAGE_KEYS.quickOnScreen);
  else writeString(STORAGE_KEYS.quickOnScreen, chatId);
}

/** Whether the focused quick window shows this chat. */
export function quickOnScreen(chatId: string): boolean {
  return readString(STORAGE_KEYS.quickOnScreen) === chatId;
}
