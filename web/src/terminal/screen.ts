import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";

// What one terminal tab draws on: xterm.js with its fit add-on, behind a small interface so that
// the session logic does not depend on a real layout.

export interface Screen {
  readonly cols: number;
  readonly rows: number;
  /** Queues the text; `done` runs once the terminal has parsed it. */
  write(text: string, done?: () => void): void;
  /** Keys and pastes typed into the terminal; the returned function stops listening. */
  onInput(cb: (data: string) => void): () => void;
  /** Fits the terminal to its element; false when the element has no size yet. */
  fit(): boolean;
  focus(): void;
  setTheme(theme: ScreenTheme): void;
  dispose(): void;
}

export interface ScreenTheme {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
}

export const FONT_FAMILY = "ui-monospace, 'SF Mono', Menlo, Consolas, monospace";

/** The terminal's colours from the page's theme tokens, with the light theme's values when one is unset. */
export function readScreenTheme(root: Element = document.documentElement): ScreenTheme {
  const style = getComputedStyle(root);
  const token = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  const fg = token("--fg", "#231f20");
  return {
    background: token("--soft", "#f4f4f5"),
    foreground: fg,
    cursor: fg,
    selectionBackground: token("--line-strong", "#c9cacc"),
  };
}

/** Opens an xterm terminal in the element. */
export function openScreen(element: HTMLElement): Screen {
  const term = new Terminal({
    fontFamily: FONT_FAMILY,
    fontSize: 13,
    lineHeight: 1.2,
    cursorBlink: true,
    scrollback: 5000,
    theme: readScreenTheme() as ITheme,
  });
  const fitter = new FitAddon();
  term.loadAddon(fitter);
  // A key the page's own shortcut handler took (Ctrl+J hides the panel) never reaches the shell.
  term.attachCustomKeyEventHandler((e) => !e.defaultPrevented);
  term.open(element);
  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write: (text, done) => term.write(text, done),
    onInput(cb) {
      const sub = term.onData(cb);
      return () => sub.dispose();
    },
    fit() {
      if (element.clientWidth === 0 || element.clientHeight === 0) return false;
      try {
        fitter.fit();
        return true;
      } catch {
        return false;
      }
    },
    focus: () => term.focus(),
    setTheme(theme) {
      term.options.theme = theme as ITheme;
    },
    dispose: () => term.dispose(),
  };
}
