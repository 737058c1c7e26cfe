import { appApi } from "../lib/api";

// The quick window shows as soon as its page has loaded, but the question line exists only after
// the settings have come and the first render is done. Letters typed in between are kept here
// and handed to the line when it mounts, and so is an Enter that asks the question (Shift+Enter
// is a line break, as in the line); afterwards a key pressed while nothing has the focus (the
// window has just been shown) moves the focus to the line first, so the key lands in it.

/** What was typed before the line existed. */
export interface EarlyKeys {
  text: string;
  /** Enter was pressed after the text: the question is to be asked. */
  ask: boolean;
}

let typed = "";
let asked = false;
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
  } else if (e.key === "Enter") {
    if (e.shiftKey) typed += "\n";
    else asked = true;
    e.preventDefault();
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

/** The question line takes over: returns what was typed before it existed. */
export function takeEarlyKeys(el: HTMLTextAreaElement | null): EarlyKeys {
  line = el;
  const early = { text: typed, ask: asked };
  typed = "";
  asked = false;
  return early;
}
