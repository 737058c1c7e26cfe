import { errorText, invoke, invokeReply, listen } from "./invoke";
import type { AuthStatus } from "./auth";

// Typed wrappers of the shell and account commands shared by several screens.

export interface AppInfo {
  version: string;
  platform: string;
  site: string;
  shortcut: boolean;
  shortcutLabel: string;
  autostart: boolean;
  /** Why the quick-question keys could not be taken; null or absent while nothing went wrong. */
  shortcutProblem?: string | null;
}

export interface UpdateState {
  state: string;
  version?: string;
  notes?: string;
  downloaded?: number;
  total?: number;
  error?: string;
}

export interface UiCommand {
  name: string;
  path?: string;
}

export interface ProviderModelsRequest {
  id?: string | null;
  format?: string | null;
  baseUrl?: string | null;
  apiKey?: string | null;
}

const asError = (e: unknown) => Promise.reject(new Error(errorText(e)));

export const authApi = {
  status: () => invoke<AuthStatus>("auth_status"),
  login: () => invokeReply<unknown>("auth_login"),
  cancel: () => invoke<void>("auth_cancel"),
  logout: () => invoke<void>("auth_logout"),
  onChanged: (cb: (status: AuthStatus) => void) => listen<AuthStatus>("auth:changed", cb),
  onWaiting: (cb: (url: string) => void) => listen<{ url: string }>("auth:waiting", (p) => cb(p?.url)),
};

export const fileApi = {
  pick: () => invokeReply<string[]>("pick_files"),
  pickFolder: () => invokeReply<string | null>("pick_folder"),
  save: (url: string, name: string) => invokeReply<unknown>("save_file", { url, name }),
  saveText: (name: string, text: string) => invokeReply<string | null>("save_text", { name, text }),
  open: (url: string, name: string) => invokeReply<unknown>("open_file", { url, name }),
};

export const appApi = {
  info: () => invoke<AppInfo>("app_info"),
  ready: () => invoke<string | null>("ui_ready"),
  openExternal: (url: string) => invoke<void>("open_external", { url }),
  openSite: (path: string) => invoke<void>("open_site", { path }),
  /** Fire and forget: a failure is ignored. */
  notify: (title: string, body?: string | null, chatId?: string) =>
    invoke<void>("notify", chatId ? { title, body: body ?? null, chatId } : { title, body: body ?? null }).catch(() => {}),
  setShortcut: (enabled: boolean, keys?: string) => invoke<void>("set_shortcut", keys ? { enabled, keys } : { enabled }),
  setAutostart: (enabled: boolean) => invoke<void>("set_autostart", { enabled }),
  checkUpdates: () => invokeReply<unknown>("check_updates"),
  capture: () => invokeReply<unknown>("capture_screen"),
  quickHide: () => invoke<void>("quick_hide"),
  quickResize: (height: number) => invoke<void>("quick_resize", { height }),
  openInMain: (path: string) => invoke<void>("open_in_main", { path }),
};

export const updateApi = {
  status: () => invoke<UpdateState | null>("update_status"),
  install: () => invoke<void>("update_install"),
  onChange: (cb: (state: UpdateState) => void) => listen<UpdateState>("update", cb),
};

export const providerApi = {
  list: () => invoke<unknown[]>("providers_list"),
  save: (provider: unknown, apiKey?: string | null) =>
    invoke<unknown>("provider_save", { provider, apiKey: apiKey ?? null }).catch(asError),
  remove: (id: string) => invoke<void>("provider_delete", { id }).catch(asError),
  models: (p: ProviderModelsRequest) =>
    invokeReply<unknown[]>("provider_models", {
      id: p.id ?? null,
      format: p.format ?? null,
      baseUrl: p.baseUrl ?? null,
      apiKey: p.apiKey ?? null,
    }),
};

export const onUiCommand = (cb: (command: UiCommand) => void) => listen<UiCommand>("ui:command", cb);

export const onQuickShown = (cb: () => void) => listen("quick:shown", () => cb());
