import type { Scenario } from "../mock_bridge";

// The program's own switches as the settings see them: the quick-question shortcut and start at
// login kept for the page's life, no update found, and computer use supported with the screen
// permission missing. A test lays `{ error }` answers over any of them.

const state = { shortcut: true, autostart: false, keys: "Alt+Space" };

export const appHooks = {
  state: () => ({ ...state }),
};

export const appScenario: Scenario = {
  app_info: () => ({
    version: "0.1.39",
    platform: "linux",
    site: "https://kavra.example",
    shortcut: state.shortcut,
    shortcutLabel: state.keys,
    autostart: state.autostart,
    shortcutProblem: null,
  }),
  set_shortcut: (args: { enabled?: boolean; keys?: string }) => {
    state.shortcut = args?.enabled === true;
    if (state.shortcut && args?.keys) state.keys = args.keys;
    return null;
  },
  set_autostart: (args: { enabled?: boolean }) => {
    state.autostart = args?.enabled === true;
    return null;
  },
  check_updates: { value: null },
  computer_status: { value: { supported: true, permissions: { input: true, screen: false } } },
  open_site: { value: null },
};
