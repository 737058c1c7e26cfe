import { useSyncExternalStore } from "react";
import { appApi, authApi } from "../lib/api";
import { errorText } from "../lib/invoke";

// The browser sign-in of the service account, shared by the account card and the models settings:
// whether a sign-in waits, the address the browser was sent to, and the last failure.

export interface SignInView {
  waiting: boolean;
  link: string;
  error: string;
}

let view: SignInView = { waiting: false, link: "", error: "" };
const subscribers = new Set<() => void>();
let following = false;

function set(patch: Partial<SignInView>): void {
  view = { ...view, ...patch };
  for (const cb of [...subscribers]) cb();
}

function follow(): void {
  if (following) return;
  following = true;
  authApi.onWaiting((url) => set({ link: typeof url === "string" ? url : "" }));
}

export const signInState = {
  get: (): SignInView => view,
  subscribe(cb: () => void): () => void {
    follow();
    subscribers.add(cb);
    return () => {
      subscribers.delete(cb);
    };
  },
  /**
   * Signs in through the browser; a cancelled sign-in leaves no error. While one already waits,
   * a second start only shows its page again: two waiting sign-ins would race for one answer.
   */
  async start(): Promise<void> {
    follow();
    if (view.waiting) {
      signInState.reopen();
      return;
    }
    set({ waiting: true, error: "", link: "" });
    try {
      await authApi.login();
    } catch (e) {
      const text = errorText(e);
      if (text !== "cancelled") set({ error: text });
    } finally {
      set({ waiting: false });
    }
  },
  async cancel(): Promise<void> {
    try {
      await authApi.cancel();
    } catch {
      // Nothing waits any more either way.
    }
    set({ waiting: false });
  },
  clearError(): void {
    set({ error: "" });
  },
  reopen(): void {
    if (view.link) void appApi.openExternal(view.link).catch(() => {});
  },
};

export function useSignIn(): SignInView {
  return useSyncExternalStore(signInState.subscribe, signInState.get, signInState.get);
}
