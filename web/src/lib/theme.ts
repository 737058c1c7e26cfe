import { bridge } from "../bridge/current";
import { getSettings, patchSettings, type ThemeSetting } from "./settings";

// The theme is one class on the root element; every colour follows the tokens.

const DARK_QUERY = "(prefers-color-scheme: dark)";
let following = false;

function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

/** Puts the class `dark` on the root as the setting says and hands the theme to the window. */
export function applyTheme(): void {
  const theme = getSettings().theme;
  const dark = theme === "dark" || (theme === "system" && systemPrefersDark());
  document.documentElement.classList.toggle("dark", dark);
  bridge.window.setTheme(theme === "system" ? null : theme).catch(() => {});
  if (!following && typeof matchMedia === "function") {
    following = true;
    matchMedia(DARK_QUERY).addEventListener("change", () => applyTheme());
  }
}

export function setTheme(theme: ThemeSetting): void {
  patchSettings({ theme });
  applyTheme();
}
