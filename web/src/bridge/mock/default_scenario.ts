import type { Scenario } from "./mock_bridge";

// What the mock answers when a test scripts nothing else: a signed-out user on Linux with the
// default settings, enough for both pages and the gallery to start.

let stored: Record<string, unknown> = {};

export const defaultScenario: Scenario = {
  settings_get: () => ({ ...stored }),
  settings_set: (args: { patch: Record<string, unknown> }) => {
    stored = { ...stored, ...args.patch };
    return { ...stored };
  },
  auth_status: { value: { signedIn: false, user: null, offline: false } },
  app_info: {
    value: {
      version: "0.1.39",
      platform: "linux",
      site: "https://kavra.example",
      shortcut: true,
      shortcutLabel: "Alt+Space",
      autostart: false,
    },
  },
  ui_ready: { value: null },
  notify: { value: null },
  agent_runs: { value: [] },
  // No update waiting, as the back end answers between its checks.
  update_status: { value: null },
};
