import type { Scenario } from "../mock_bridge";

// An in-memory chat store behind the four chat commands. Tests change a chat behind the page's back
// through `chatsHooks` (exposed as `window.__kavraMock.hooks.chats`), as another window or a run would.

type Chat = Record<string, unknown> & { id: string; messages: Record<string, unknown>[] };

const store = new Map<string, Chat>();

const copy = <T>(x: T): T => JSON.parse(JSON.stringify(x)) as T;

function meta(chat: Chat): Record<string, unknown> {
  const { messages: _messages, ...rest } = chat;
  return rest;
}

function updatedAt(c: Chat): number {
  return typeof c.updatedAt === "number" ? c.updatedAt : 0;
}

export const chatsHooks = {
  /** Puts a whole chat into the store, replacing one with the same id. */
  put(chat: Chat): void {
    store.set(chat.id, copy({ ...chat, messages: chat.messages ?? [] }));
  },
  /** Lays fields over a stored chat; `messages`, when given, replaces the list. */
  change(id: string, patch: Record<string, unknown>): void {
    const chat = store.get(id);
    if (!chat) throw new Error(`no chat ${id}`);
    store.set(id, copy({ ...chat, ...patch }) as Chat);
  },
  remove(id: string): void {
    store.delete(id);
  },
  get(id: string): Chat | null {
    const chat = store.get(id);
    return chat ? copy(chat) : null;
  },
  all(): Chat[] {
    return [...store.values()].map(copy);
  },
  clear(): void {
    store.clear();
  },
};

/**
 * The messages a save writes, as the real store decides: a streaming message is its run's to
 * write, so a given one takes the stored message with its id, or is left out.
 */
export function keepRunMessages<M extends { id?: unknown; status?: unknown }>(given: M[], stored: M[] | null): M[] {
  const messages: M[] = [];
  for (const m of given) {
    if (m.status !== "streaming") messages.push(m);
    else {
      const kept = stored?.find((o) => o.id === m.id);
      if (kept) messages.push(kept);
    }
  }
  return messages;
}

export const chatsScenario: Scenario = {
  local_chats_list: (args: { q?: string | null }) => {
    const q = (args?.q ?? "").trim().toLowerCase();
    return [...store.values()]
      .filter((c) => !q || String(c.title ?? "").toLowerCase().includes(q))
      .sort((a, b) => updatedAt(b) - updatedAt(a))
      .map((c) => copy(meta(c)));
  },
  local_chat_get: (args: { id: string }) => {
    const chat = store.get(args.id);
    if (!chat) throw "чат не найден — возможно, его удалили";
    return copy(chat);
  },
  local_chat_save: (args: { chat: Chat }) => {
    const chat = args.chat;
    if (!chat || typeof chat.id !== "string") throw "invalid args `chat` for command `local_chat_save`";
    // The message a live run writes stays as the run left it.
    const old = store.get(chat.id);
    const messages = keepRunMessages(chat.messages ?? [], old?.messages ?? null);
    const streaming = old?.messages.find((m) => m.status === "streaming");
    if (streaming && !messages.some((m) => m.id === streaming.id)) messages.push(streaming);
    store.set(chat.id, copy({ ...chat, messages }));
    return null;
  },
  local_chat_delete: (args: { id: string }) => {
    store.delete(args.id);
    return null;
  },
};
