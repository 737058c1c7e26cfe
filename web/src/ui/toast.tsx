import { useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

// Short messages at the bottom centre: at most four at once, the oldest dropped first.

export type ToastKind = "info" | "error";

export interface ToastItem {
  id: number;
  text: string;
  kind: ToastKind;
}

export const TOAST_LIMIT = 4;
export const TOAST_DURATION_MS = 4200;
export const TOAST_ERROR_EXTRA_MS = 2500;

let items: ToastItem[] = [];
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
const subscribers = new Set<() => void>();

function publish(next: ToastItem[]): void {
  items = next;
  for (const cb of [...subscribers]) cb();
}

export function dismissToast(id: number): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  if (items.some((t) => t.id === id)) publish(items.filter((t) => t.id !== id));
}

/** Shows a toast; error toasts stay 2,500 ms longer than the duration. */
export function toast(text: string, kind: ToastKind = "info", durationMs = TOAST_DURATION_MS): number {
  const item: ToastItem = { id: nextId++, text, kind };
  const kept = items.slice(-(TOAST_LIMIT - 1));
  for (const dropped of items.slice(0, items.length - kept.length)) {
    clearTimeout(timers.get(dropped.id));
    timers.delete(dropped.id);
  }
  const life = durationMs + (kind === "error" ? TOAST_ERROR_EXTRA_MS : 0);
  timers.set(
    item.id,
    setTimeout(() => dismissToast(item.id), life),
  );
  publish([...kept, item]);
  return item.id;
}

export function getToasts(): readonly ToastItem[] {
  return items;
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => {
    subscribers.delete(cb);
  };
}

export function useToasts(): readonly ToastItem[] {
  return useSyncExternalStore(subscribe, getToasts, getToasts);
}

export function Toaster() {
  const list = useToasts();
  if (list.length === 0) return null;
  return createPortal(
    <div className="pointer-events-none fixed inset-x-0 bottom-4 z-[1000] flex flex-col items-center gap-2 px-4">
      {list.map((t) => (
        <div
          key={t.id}
          role={t.kind === "error" ? "alert" : "status"}
          data-kind={t.kind}
          className="toast pointer-events-auto flex w-full max-w-[560px] items-start gap-3 rounded-2xl border border-line bg-surface px-4 py-3 text-sm shadow-float animate-pop-in"
        >
          <span className={`selectable flex-1 break-words ${t.kind === "error" ? "text-del-ink" : "text-fg"}`}>
            {t.text}
          </span>
          <button
            type="button"
            className="-m-1 rounded-md p-1 text-fg3 hover:text-fg"
            title="Закрыть"
            aria-label="Закрыть"
            onClick={() => dismissToast(t.id)}
          >
            <X size={16} />
          </button>
        </div>
      ))}
    </div>,
    document.body,
  );
}
