import { isMac } from "../lib/platform";

// The page's keyboard shortcuts: their ids, labels and default combinations, how a key press turns
// into a combination text, and how a combination is shown.

export interface Keybinding {
  id: string;
  label: string;
  keys: string;
}

/** "CmdOrCtrl" is Ctrl everywhere but on a Mac, where it is Command. */
export const DEFAULT_KEYBINDINGS: readonly Keybinding[] = [
  { id: "search", label: "Командный центр: действия, чаты, файлы", keys: "CmdOrCtrl+K" },
  { id: "new-chat", label: "Новый чат", keys: "CmdOrCtrl+N" },
  { id: "find", label: "Найти в чате", keys: "CmdOrCtrl+F" },
  { id: "terminal", label: "Терминал", keys: "CmdOrCtrl+J" },
  { id: "changes", label: "Изменения, Git и файлы проекта", keys: "CmdOrCtrl+Alt+B" },
  { id: "sidebar", label: "Боковая панель", keys: "CmdOrCtrl+\\" },
  { id: "back", label: "Назад по чатам", keys: "CmdOrCtrl+[" },
  { id: "forward", label: "Вперёд по чатам", keys: "CmdOrCtrl+]" },
  { id: "settings", label: "Настройки", keys: "CmdOrCtrl+," },
  { id: "attach", label: "Прикрепить файл", keys: "CmdOrCtrl+O" },
  { id: "screenshot", label: "Снимок области экрана", keys: "CmdOrCtrl+Shift+2" },
  { id: "zoom-in", label: "Крупнее", keys: "CmdOrCtrl+=" },
  { id: "zoom-out", label: "Мельче", keys: "CmdOrCtrl+-" },
  { id: "zoom-reset", label: "Обычный масштаб", keys: "CmdOrCtrl+0" },
];

/** Set while the settings wait for a new combination: the window's shortcuts then stand aside. */
export const keyCapture = { active: false };

/** The UI command that a binding runs; the zoom bindings change the setting instead. */
export const BINDING_COMMANDS: Readonly<Record<string, string>> = {
  search: "search",
  "new-chat": "new-chat",
  settings: "settings",
  sidebar: "toggle-sidebar",
  terminal: "toggle-terminal",
  changes: "toggle-changes",
  attach: "attach",
  screenshot: "screenshot",
  back: "back",
  forward: "forward",
  find: "find",
};

/** The user's keys for a binding when the setting names it (an empty text switches it off), else the default. */
export function effectiveKeys(id: string, keybindings: Readonly<Record<string, string>>): string {
  if (Object.prototype.hasOwnProperty.call(keybindings, id)) return keybindings[id];
  return DEFAULT_KEYBINDINGS.find((b) => b.id === id)?.keys ?? "";
}

const NAMED_CODES: Readonly<Record<string, string>> = {
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

/** The key of a physical key code, so that the layout (Cyrillic letters, shifted digits) does not matter. */
export function keyOfCode(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return NAMED_CODES[code] ?? null;
}

type KeyPress = Pick<KeyboardEvent, "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

/** The combination text of a key press, or null when it is no shortcut. */
export function keyComboOf(event: KeyPress, mac: boolean = isMac): string | null {
  const key = keyOfCode(event.code);
  if (key === null) return null;
  const mods: string[] = [];
  if (mac ? event.metaKey : event.ctrlKey) mods.push("CmdOrCtrl");
  if (mac && event.ctrlKey) mods.push("Ctrl");
  if (event.altKey) mods.push("Alt");
  if (event.shiftKey) mods.push("Shift");
  const fKey = /^F\d+$/.test(key);
  if (!fKey && (mods.length === 0 || (mods.length === 1 && mods[0] === "Shift"))) return null;
  return [...mods, key].join("+");
}

const MOD_ORDER = ["CmdOrCtrl", "Ctrl", "Alt", "Shift"] as const;
const WIN_NAMES: Record<string, string> = { CmdOrCtrl: "Ctrl", Ctrl: "Ctrl", Alt: "Alt", Shift: "Shift" };
const MAC_ORDER = ["Ctrl", "Alt", "Shift", "CmdOrCtrl"] as const;
const MAC_SYMBOLS: Record<string, string> = { Ctrl: "⌃", Alt: "⌥", Shift: "⇧", CmdOrCtrl: "⌘" };

/** How a combination is shown: "Ctrl+Alt+B" here, "⌥⌘B" on a Mac; no combination gives "—". */
export function keysLabel(keys: string, mac: boolean = isMac): string {
  if (!keys) return "—";
  let key: string;
  let mods: string[];
  if (keys.endsWith("++")) {
    key = "+";
    mods = keys.slice(0, -2).split("+").filter(Boolean);
  } else {
    const parts = keys.split("+");
    key = parts.pop() ?? "";
    mods = parts;
  }
  if (mac) {
    const symbols = MAC_ORDER.filter((m) => mods.includes(m)).map((m) => MAC_SYMBOLS[m]).join("");
    return symbols + (key === "-" ? "−" : key);
  }
  const names = MOD_ORDER.filter((m) => mods.includes(m)).map((m) => WIN_NAMES[m]);
  return [...names, key === "Space" ? "Пробел" : key].join("+");
}

/** The zoom after one step of 0.1 (or the reset), rounded to hundredths; the settings clamp it. */
export function zoomAfter(id: "zoom-in" | "zoom-out" | "zoom-reset", zoom: number): number {
  if (id === "zoom-reset") return 1;
  const next = zoom + (id === "zoom-in" ? 0.1 : -0.1);
  return Math.round(next * 100) / 100;
}
