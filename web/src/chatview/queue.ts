import { useSyncExternalStore } from "react";
import { runStore } from "../chat/run_store";
import { lastModelByChat, type DraftAttachment, type RunToggles } from "../chat/send";
import type { EndStatus } from "../chat/types";
import { chatOps } from "../chat/use_chat";
import { errorText } from "../lib/invoke";
import { getSettings } from "../lib/settings";
import type { ModelEntry } from "../models/catalogue";
import { toast } from "../ui/toast";

// Follow-up questions written while an answer streams. They wait per chat, in memory only, and go
// out one by one after a run of the chat ends; an urgent chat sends its first item whatever the
// end was.

export interface QueueItem {
  key: number;
  text: string;
  drafts: DraftAttachment[];
  toggles: RunToggles;
  model: ModelEntry;
}

export const QUEUE_WAITS = "Ответ остановлен — очередь ждёт: отправьте вопрос, когда будете готовы.";

let nextKey = 1;
const queues = new Map<string, QueueItem[]>();
const urgent = new Set<string>();
const listeners = new Set<() => void>();
const EMPTY: QueueItem[] = [];

function publish(chatId: string, items: QueueItem[]): void {
  if (items.length === 0) queues.delete(chatId);
  else queues.set(chatId, items);
  for (const l of [...listeners]) l();
}

const currentToggles = (): RunToggles => {
  const t = getSettings().toggles;
  return { webSearch: t.webSearch, thinking: t.thinking, mode: t.mode };
};

export const followUps = {
  items: (chatId: string): QueueItem[] => queues.get(chatId) ?? EMPTY,
  isUrgent: (chatId: string) => urgent.has(chatId),

  add(chatId: string, item: Omit<QueueItem, "key">): void {
    publish(chatId, [...followUps.items(chatId), { ...item, key: nextKey++ }]);
  },
  remove(chatId: string, key: number): void {
    publish(chatId, followUps.items(chatId).filter((i) => i.key !== key));
  },
  /** Puts an item (back) at the front. */
  putFirst(chatId: string, item: QueueItem): void {
    publish(chatId, [item, ...followUps.items(chatId).filter((i) => i.key !== item.key)]);
  },
  take(chatId: string): QueueItem | undefined {
    const [first, ...rest] = followUps.items(chatId);
    if (first) publish(chatId, rest);
    return first;
  },

  /** Sends an item as a new message; on failure it returns to the front and the error is shown. */
  async send(chatId: string, item: QueueItem): Promise<void> {
    try {
      await chatOps({ chatId, model: item.model }).send(item.text, item.drafts, item.toggles);
    } catch (e) {
      followUps.putFirst(chatId, item);
      toast(errorText(e), "error");
    }
  },

  /** "Отправить сейчас": the item goes first, the chat turns urgent and the running answer stops. */
  async sendNow(chatId: string, key: number): Promise<void> {
    const item = followUps.items(chatId).find((i) => i.key === key);
    if (!item) return;
    followUps.putFirst(chatId, item);
    urgent.add(chatId);
    await runStore().stop(chatId).catch(() => {});
  },

  /** "Направить": the text goes to the running agent, then leaves the queue. */
  async steer(chatId: string, key: number): Promise<void> {
    const item = followUps.items(chatId).find((i) => i.key === key);
    if (!item) return;
    try {
      await runStore().steer(chatId, item.text);
      followUps.remove(chatId, key);
    } catch (e) {
      toast(errorText(e), "error");
    }
  },

  /** The end of a run of a chat: the queue goes on after "done" or for an urgent chat, else it waits. */
  async ended(chatId: string, status: EndStatus): Promise<void> {
    const wasUrgent = urgent.delete(chatId);
    if (status !== "done" && !wasUrgent) return;
    const model = lastModelByChat.get(chatId);
    if (status === "done" && model && runStore().hasLeftovers(chatId)) {
      const text = runStore().takeLeftovers(chatId).join("\n\n");
      publish(chatId, [{ key: nextKey++, text, drafts: [], toggles: currentToggles(), model: model as ModelEntry }, ...followUps.items(chatId)]);
    }
    const first = followUps.take(chatId);
    if (first) await followUps.send(chatId, first);
  },

  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
};

let following: (() => void) | null = null;

/** Hooks the queue to the ends of runs, once per page. */
export function followRunEnds(): void {
  if (!following) following = runStore().onEnd((chatId, status) => void followUps.ended(chatId, status));
}

/** The queue of a chat; re-renders on every change. */
export function useFollowUps(chatId: string | null): QueueItem[] {
  return useSyncExternalStore(followUps.subscribe, () => (chatId ? followUps.items(chatId) : EMPTY));
}

/**
 * A message written while an answer streams: steered into the run when the setting asks for it and
 * it is text only, else queued (a refused steer is queued too).
 */
export async function sendWhileStreaming(
  chatId: string | null,
  model: ModelEntry | null,
  text: string,
  drafts: DraftAttachment[],
  toggles: RunToggles,
): Promise<void> {
  if (chatId && getSettings().interaction === "steer" && text.trim() !== "" && drafts.length === 0) {
    try {
      await runStore().steer(chatId, text);
      return;
    } catch {
      // The run did not take it: the question waits in the queue instead.
    }
  }
  if (chatId && model) followUps.add(chatId, { text, drafts, toggles, model });
}
