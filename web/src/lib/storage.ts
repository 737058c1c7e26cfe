// The front end's keys in the web view's local storage. Every value is a string; one that does not
// parse, or a number outside its range, counts as absent. A failed write is ignored.

import { codePointLength } from "./text";

export const STORAGE_KEYS = {
  unread: "kavra-unread",
  drafts: "kavra-drafts",
  draftsNewFixed: "kavra-drafts-new-fixed",
  undone: "kavra-undone",
  todosOpen: "kavra-todos-open",
  model: (kind: "image" | "video") => `kavra-model-${kind}`,
  mediaParams: "kavra-media-params",
  siteConvs: "kavra-site-convs",
  mediaPending: "kavra-media-pending",
  sidebarWidth: "kavra-sidebar-width",
  paneWidth: "kavra-pane-width",
  terminalHeight: "kavra-terminal-height",
  remoteLast: "kavra-remote-last",
  quickOnScreen: "kavra-quick-on-screen",
} as const;

export function readString(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeString(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage full or switched off: the value lives for this page only.
  }
}

/** Writes a value and reports whether the store took it: false when it is full or switched off. */
export function tryWriteString(key: string, value: string): boolean {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Ignored like every other storage failure.
  }
}

export function readJson<T>(key: string): T | null {
  const text = readString(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): void {
  writeString(key, JSON.stringify(value));
}

function readNumber(key: string): number | null {
  const text = readString(key);
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

function readInRange(key: string, fallback: number, min: number, max: number): number {
  const n = readNumber(key);
  return n !== null && n >= min && n <= max ? n : fallback;
}

export const SIDEBAR_WIDTH = { fallback: 268, min: 220, max: 420 } as const;
export const PANE_WIDTH = { fallback: 460, min: 320, max: 900 } as const;
export const TERMINAL_HEIGHT = { fallback: 260, min: 140, maxShare: 0.6 } as const;

export const readSidebarWidth = () =>
  readInRange(STORAGE_KEYS.sidebarWidth, SIDEBAR_WIDTH.fallback, SIDEBAR_WIDTH.min, SIDEBAR_WIDTH.max);

export const readPaneWidth = () => readInRange(STORAGE_KEYS.paneWidth, PANE_WIDTH.fallback, PANE_WIDTH.min, PANE_WIDTH.max);

/** The stored terminal height; absent or 0 gives the default. */
export function readTerminalHeight(): number {
  const n = readNumber(STORAGE_KEYS.terminalHeight);
  return n === null || n <= 0 ? TERMINAL_HEIGHT.fallback : n;
}

/** A dragged terminal height kept within 140 px and 60 % of the window's height. */
export function clampTerminalHeight(height: number, windowHeight: number): number {
  return Math.max(TERMINAL_HEIGHT.min, Math.min(height, windowHeight * TERMINAL_HEIGHT.maxShare));
}

export interface DraftFile {
  path: string;
  name: string;
  mime: string;
  size: number;
}

export interface Draft {
  text: string;
  files: DraftFile[];
  at: number;
}

export const DRAFT_LIMITS = { entries: 100, maxAgeMs: 2_592_000_000, textChars: 200_000 } as const;

/**
 * The drafts as they are stored: newest first, at most 100, none older than 30 days, a text over
 * 200,000 characters stored as "", and only attachments that have a path.
 */
export function limitDrafts(drafts: Record<string, Draft>, nowMs: number): Record<string, Draft> {
  const kept = Object.entries(drafts)
    .filter(([, d]) => d && typeof d.at === "number" && nowMs - d.at <= DRAFT_LIMITS.maxAgeMs)
    .sort((a, b) => b[1].at - a[1].at)
    .slice(0, DRAFT_LIMITS.entries)
    .map(([key, d]): [string, Draft] => [
      key,
      {
        text: codePointLength(d.text ?? "") > DRAFT_LIMITS.textChars ? "" : (d.text ?? ""),
        files: (d.files ?? []).filter((f) => typeof f?.path === "string" && f.path !== ""),
        at: d.at,
      },
    ]);
  return Object.fromEntries(kept);
}

export const UNDONE_LIMIT = 200;

/** Adds an assistant message id to the undone list, first cutting it to its last 200 entries. */
export function addUndone(list: string[], id: string): string[] {
  return [...list.slice(-UNDONE_LIMIT), id];
}
