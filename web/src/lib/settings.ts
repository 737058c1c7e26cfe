import { useSyncExternalStore } from "react";
import { invoke, listen } from "./invoke";

// The page's copy of the settings. Every screen reads it through getSettings/useSettings and changes
// it through patchSettings; a patch applies here first and is then sent to the back end.

export type ThemeSetting = "system" | "light" | "dark";

export interface Toggles {
  webSearch: boolean;
  thinking: boolean;
  mode: string;
  [key: string]: unknown;
}

export interface ChatGroup {
  id: string;
  name: string;
  color: string;
}

export interface Settings {
  theme: ThemeSetting;
  model: string;
  toggles: Toggles;
  sidebar: boolean;
  sidebarView: "projects" | "time" | "groups";
  memory: boolean;
  shortcut: boolean;
  favorites: string[];
  showReasoning: boolean;
  groupExplore: boolean;
  groupCommands: boolean;
  notifications: boolean;
  interaction: "queue" | "steer";
  zoom: number;
  codeFontSize: number;
  codeWrap: boolean;
  codeLineNumbers: boolean;
  keybindings: Record<string, string>;
  groups: ChatGroup[];
  keepAwake: boolean;
  notificationSound: boolean;
  autoArchiveDays: 0 | 3 | 7 | 14 | 30;
  computerUse: boolean;
  subagentModel: string;
  contextMode: "model" | "economy";
}

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: "system",
  model: "",
  toggles: { webSearch: false, thinking: true, mode: "default" },
  sidebar: true,
  sidebarView: "projects",
  memory: true,
  shortcut: true,
  favorites: [],
  showReasoning: true,
  groupExplore: true,
  groupCommands: true,
  notifications: true,
  interaction: "queue",
  zoom: 1,
  codeFontSize: 13,
  codeWrap: false,
  codeLineNumbers: true,
  keybindings: {},
  groups: [],
  keepAwake: false,
  notificationSound: true,
  autoArchiveDays: 0,
  computerUse: false,
  subagentModel: "",
  contextMode: "model",
});

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const oneOf = <T>(v: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(v as T) ? (v as T) : fallback);

/** Turns any value into a complete settings record: missing or invalid values take their defaults. */
export function normalizeSettings(raw: unknown): Settings {
  const s = isObject(raw) ? raw : {};
  const d = DEFAULT_SETTINGS;
  const notFalse = (v: unknown) => v !== false;
  return {
    theme: oneOf(s.theme, ["light", "dark"] as const, d.theme),
    model: typeof s.model === "string" ? s.model : d.model,
    toggles: { ...d.toggles, ...(isObject(s.toggles) ? s.toggles : {}) },
    sidebar: notFalse(s.sidebar),
    sidebarView: oneOf(s.sidebarView, ["time", "groups"] as const, d.sidebarView),
    memory: notFalse(s.memory),
    shortcut: notFalse(s.shortcut),
    favorites: Array.isArray(s.favorites) ? s.favorites.filter((f): f is string => typeof f === "string") : [],
    showReasoning: notFalse(s.showReasoning),
    groupExplore: notFalse(s.groupExplore),
    groupCommands: notFalse(s.groupCommands),
    notifications: notFalse(s.notifications),
    interaction: oneOf(s.interaction, ["steer"] as const, d.interaction),
    zoom: finite(s.zoom) ? clamp(s.zoom, 0.7, 1.6) : d.zoom,
    codeFontSize: finite(s.codeFontSize) ? Math.round(clamp(s.codeFontSize, 11, 20)) : d.codeFontSize,
    codeWrap: s.codeWrap === true,
    codeLineNumbers: notFalse(s.codeLineNumbers),
    keybindings: isObject(s.keybindings)
      ? Object.fromEntries(Object.entries(s.keybindings).filter((e): e is [string, string] => typeof e[1] === "string"))
      : {},
    groups: Array.isArray(s.groups)
      ? s.groups
          .filter(
            (g): g is ChatGroup =>
              isObject(g) && typeof g.id === "string" && typeof g.name === "string" && typeof g.color === "string",
          )
          .map((g) => ({ id: g.id, name: g.name, color: g.color }))
      : [],
    keepAwake: s.keepAwake === true,
    notificationSound: notFalse(s.notificationSound),
    autoArchiveDays: oneOf(s.autoArchiveDays, [0, 3, 7, 14, 30] as const, d.autoArchiveDays),
    computerUse: s.computerUse === true,
    subagentModel: typeof s.subagentModel === "string" ? s.subagentModel : d.subagentModel,
    contextMode: oneOf(s.contextMode, ["economy"] as const, d.contextMode),
  };
}

let current: Settings = normalizeSettings({});
let subscribed = false;
const subscribers = new Set<() => void>();

function commit(next: Settings): void {
  current = next;
  if (typeof document !== "undefined") {
    document.documentElement.style.setProperty("--code-font", `${next.codeFontSize}px`);
  }
  for (const cb of [...subscribers]) cb();
}

/** The current record, always complete. */
export function getSettings(): Settings {
  return current;
}

export function subscribeSettings(cb: () => void): () => void {
  subscribers.add(cb);
  return () => {
    subscribers.delete(cb);
  };
}

/** Reads the settings from the back end (defaults when that fails) and follows "settings:changed". */
export async function loadSettings(): Promise<Settings> {
  let loaded: Settings;
  try {
    loaded = normalizeSettings(await invoke("settings_get"));
  } catch {
    loaded = normalizeSettings({});
  }
  commit(loaded);
  if (!subscribed) {
    subscribed = true;
    // A payload key replaces the whole value, `toggles` included.
    listen<unknown>("settings:changed", (payload) => {
      if (isObject(payload)) commit(normalizeSettings({ ...current, ...payload }));
    });
  }
  return current;
}

/** A settings patch; `toggles` may name only the toggles it changes. */
export type SettingsPatch = Partial<Omit<Settings, "toggles">> & { toggles?: Partial<Toggles> };

/** Applies a patch to the page's copy at once, then sends it; a failure to send is ignored. */
export function patchSettings(patch: SettingsPatch): void {
  const merged: Record<string, unknown> = { ...current, ...patch };
  if (isObject(patch.toggles)) merged.toggles = { ...current.toggles, ...patch.toggles };
  commit(normalizeSettings(merged));
  invoke("settings_set", { patch }).catch(() => {});
}

/** Sets a key binding, or with null removes it so the default applies again. */
export function setKeybinding(id: string, keys: string | null): void {
  const keybindings = { ...current.keybindings };
  if (keys === null) delete keybindings[id];
  else keybindings[id] = keys;
  commit(normalizeSettings({ ...current, keybindings }));
  invoke("settings_set", { patch: { keybindings: { [id]: keys } } }).catch(() => {});
}

/** The settings record; the component re-renders on every change. */
export function useSettings(): Settings {
  return useSyncExternalStore(subscribeSettings, getSettings, getSettings);
}
