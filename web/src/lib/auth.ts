import { useSyncExternalStore } from "react";
import { invoke, listen } from "./invoke";
import { queryClient, queryKeys } from "./query";

// The sign-in status of the page, from `auth_status` and then every "auth:changed".

export interface AuthStatus {
  signedIn: boolean;
  user: { id?: unknown; [key: string]: unknown } | null;
  offline: boolean;
}

export interface AuthState extends AuthStatus {
  ready: boolean;
}

export let authState: Readonly<AuthState> = { signedIn: false, user: null, offline: false, ready: false };

const subscribers = new Set<() => void>();
let started = false;

function userId(user: AuthStatus["user"]): unknown {
  return user && typeof user === "object" ? user.id : undefined;
}

function applyStatus(raw: unknown): void {
  const s = (raw && typeof raw === "object" ? raw : {}) as Partial<AuthStatus>;
  const next: AuthState = {
    signedIn: s.signedIn === true,
    user: s.user && typeof s.user === "object" ? s.user : null,
    offline: s.offline === true,
    ready: true,
  };
  const accountChanged = next.signedIn !== authState.signedIn || userId(next.user) !== userId(authState.user);
  authState = next;
  if (accountChanged) {
    queryClient.removeQueries({ queryKey: queryKeys.me });
    queryClient.removeQueries({ queryKey: queryKeys.models });
  }
  for (const cb of [...subscribers]) cb();
}

/** Runs once per page: reads the status, then follows "auth:changed". */
export async function initAuth(): Promise<void> {
  if (started) return;
  started = true;
  try {
    applyStatus(await invoke("auth_status"));
  } catch {
    applyStatus({ signedIn: false, user: null, offline: true });
  }
  listen("auth:changed", applyStatus);
}

export interface AuthView {
  signedIn: boolean;
  ready: boolean;
  offline: boolean;
}

let view: AuthView & { userId: unknown } = { signedIn: false, ready: false, offline: false, userId: undefined };

function snapshot(): AuthView {
  const id = userId(authState.user);
  if (
    view.signedIn !== authState.signedIn ||
    view.ready !== authState.ready ||
    view.offline !== authState.offline ||
    view.userId !== id
  ) {
    view = { signedIn: authState.signedIn, ready: authState.ready, offline: authState.offline, userId: id };
  }
  return view;
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => {
    subscribers.delete(cb);
  };
}

/** Re-renders when `ready`, `signedIn`, `offline` or the user changes. */
export function useAuth(): AuthView {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
