import { useMemo, useSyncExternalStore } from "react";
import { runStore } from "../chat/run_store";

// What the sidebar reads of the agent-run store: which chats wait, run or are unread. The store
// changes once per frame while an answer streams; the list re-renders only when these sets do.

export interface MarkSets {
  waiting: ReadonlySet<string>;
  running: ReadonlySet<string>;
  unread: ReadonlySet<string>;
}

const keyOf = (ids: Iterable<string>) => [...ids].sort().join("\n");

function snapshot(): string {
  const store = runStore();
  return [keyOf(store.waiting), keyOf(store.running), keyOf(store.unread)].join("\0");
}

const setOf = (text: string) => new Set(text === "" ? [] : text.split("\n"));

export function useMarkSets(): MarkSets {
  const store = runStore();
  const key = useSyncExternalStore(store.subscribe, snapshot, snapshot);
  return useMemo(() => {
    const [waiting, running, unread] = key.split("\0");
    return { waiting: setOf(waiting), running: setOf(running), unread: setOf(unread) };
  }, [key]);
}

/** Whether any chat has a run going; re-renders only when that changes. */
export function useRunsGoing(): boolean {
  const store = runStore();
  const going = () => store.running.size > 0;
  return useSyncExternalStore(store.subscribe, going, going);
}
