import { appApi } from "../lib/api";

// The quick window shows as soon as its page has loaded, but the question line exists only after
// the settings have come and the first render is done. Letters typed in between are kept here
// and handed to the line when it mounts; afterwards a key pressed while nothing has the focus
// (the window has just been shown) moves the focus to the line first, so the key lands in it.

let typed = "";
let line: HTMLTextAreaElement | null = null;
let installed = false;

function onKey(e: KeyboardEvent): void {
  if (line) {
    const active = document.activeElement;
    if ((active === null || active === document.body) && line.isConnected) line.focus();
    return;
  }
  if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === "Escape") {
    // The window goes away as it would once drawn, and keeps what was typed for its next show.
    void appApi.quickHide().catch(() => {});
  } else if ([...e.key].length === 1) {
    typed += e.key;
    e.preventDefault();
  } else if (e.key === "Backspace") {
    typed = [...typed].slice(0, -1).join("");
    e.preventDefault();
  }
}

/** Starts keeping the keys; called once, before the page's first render is awaited. */
export function keepEarlyKeys(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener("keydown", onKey, true);
}

/** The question line takes over: returns the letters typed before it existed. */
export function takeEarlyKeys(el: HTMLTextAreaElement | null): string {
  line = el;
  const text = typed;
  typed = "";
  return text;
}
