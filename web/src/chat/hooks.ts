import { useSyncExternalStore } from "react";
import { runStore, type RunStore } from "./run_store";
import type { LiveRun } from "./types";

// How screens follow the agent-run store: they re-render at most once per frame, when the store's
// listeners are called.

/** The page's agent-run store; the component re-renders on every change. */
export function useRunStore(): RunStore {
  const store = runStore();
  useSyncExternalStore(store.subscribe, store.snapshot);
  return store;
}

/** The live run of a message, or undefined; a new object after every change of that run. */
export function useLiveRun(msgId: string | null | undefined): LiveRun | undefined {
  const store = runStore();
  return useSyncExternalStore(store.subscribe, () => (msgId ? store.get(msgId) : undefined));
}
