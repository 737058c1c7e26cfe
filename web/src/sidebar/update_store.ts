import { useSyncExternalStore } from "react";
import { updateApi, type UpdateState } from "../lib/api";

// The last update state the back end reported. The "update" events are followed before the status
// is asked, so a state that arrives meanwhile is never overwritten by the older answer.

const STATES = ["available", "ready", "downloading", "installing", "error"];

let state: UpdateState | null = null;
let started = false;
let eventCame = false;
const subscribers = new Set<() => void>();

/** A state as shown; anything without a known `state` is no state. */
function readState(raw: unknown): UpdateState | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.state !== "string" || !STATES.includes(r.state)) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    state: r.state,
    version: text(r.version),
    notes: text(r.notes),
    downloaded: num(r.downloaded),
    total: num(r.total),
    error: text(r.error),
  };
}

function publish(next: UpdateState | null): void {
  state = next;
  for (const cb of [...subscribers]) cb();
}

function start(): void {
  if (started) return;
  started = true;
  updateApi.onChange((payload) => {
    eventCame = true;
    publish(readState(payload));
  });
  updateApi
    .status()
    .then((s) => {
      const read = readState(s);
      if (read && !eventCame) publish(read);
    })
    .catch(() => {});
}

export const updateStore = {
  get: (): UpdateState | null => state,
  subscribe(cb: () => void): () => void {
    start();
    subscribers.add(cb);
    return () => {
      subscribers.delete(cb);
    };
  },
  /** Starts the install; its outcome arrives as "update" events, so a failed call says nothing. */
  install(): void {
    void updateApi.install().catch(() => {});
  },
};

export function useUpdateState(): UpdateState | null {
  return useSyncExternalStore(updateStore.subscribe, updateStore.get, updateStore.get);
}

/** The title of the card and the dot: "ready" says the version is downloaded. */
export function updateTitle(s: UpdateState): string {
  const version = s.version ?? "";
  return s.state === "ready" ? `«Кавра» ${version} скачано` : `Доступно «Кавра» ${version}`;
}
