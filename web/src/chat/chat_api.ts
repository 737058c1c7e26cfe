import { errorText, invoke, invokeRaw } from "../lib/invoke";
import { queryOptions } from "@tanstack/react-query";
import { queryClient, queryKeys } from "../lib/query";
import { isRunMessage } from "./live";
import { serialPerChat } from "./serial";
import type { Attachment, LocalChat } from "./types";

// The client of the chat store commands. Every failure becomes an Error with the back end's text;
// writes of one chat go through serialPerChat.

const asError = (e: unknown): never => {
  throw new Error(errorText(e));
};

/**
 * The copy of a chat that is written. A streaming message that a run of this page is producing,
 * or has produced since, is the run's to write: it goes without its text, only to hold its place,
 * and the store keeps its own copy of it (or leaves it out) — so an answer the run wrote after
 * this copy was read stays. One left over from a run no longer known is saved as stopped.
 */
export function savedCopy(chat: LocalChat): LocalChat {
  const messages = [];
  for (const m of chat.messages ?? []) {
    if (m.status !== "streaming") messages.push(m);
    else if (isRunMessage(chat.id, m.id))
      messages.push({ id: m.id, role: m.role, content: "", status: "streaming" as const, attachments: [], createdAt: m.createdAt });
    else messages.push({ ...m, status: "stopped" as const });
  }
  return { ...chat, messages };
}

const deletedListeners = new Set<(id: string) => void>();

function write(chat: LocalChat): Promise<void> {
  return invoke<void>("local_chat_save", { chat: savedCopy(chat) }).catch(asError);
}

export const chatApi = {
  list: (q: string) => {
    const trimmed = q.trim();
    return invoke<LocalChat[]>("local_chats_list", { q: trimmed === "" ? null : trimmed }).catch(asError);
  },

  get: (id: string) => invoke<LocalChat>("local_chat_get", { id }).catch(asError),

  save: (chat: LocalChat) => serialPerChat(chat.id, () => write(chat)),

  /**
   * Edits the chat as it is stored now: the record read back inside the chat's write queue, else
   * the cached one, else `fallback`. An edit that returns nothing writes nothing and gives the
   * record unchanged; no record at all gives null.
   */
  change: (id: string, edit: (chat: LocalChat) => LocalChat | null | undefined | void, fallback?: LocalChat | null) =>
    serialPerChat(id, async (): Promise<LocalChat | null> => {
      let record: LocalChat | null = null;
      try {
        record = (await invoke<LocalChat | null>("local_chat_get", { id })) ?? null;
      } catch {
        record = null;
      }
      record ??= queryClient.getQueryData<LocalChat>(queryKeys.localChat(id)) ?? fallback ?? null;
      if (!record) return null;
      const next = edit(record);
      if (!next) return record;
      queryClient.setQueryData(queryKeys.localChat(id), next);
      await write(next);
      return next;
    }),

  remove: async (id: string) => {
    await invoke<void>("local_chat_delete", { id }).catch(asError);
    for (const cb of [...deletedListeners]) cb(id);
  },

  onChatDeleted: (cb: (id: string) => void) => {
    deletedListeners.add(cb);
    return () => {
      deletedListeners.delete(cb);
    };
  },

  attachPath: (path: string) => invoke<Attachment>("local_attachment_from_path", { path }).catch(asError),

  attachBlob: (blob: Blob, name: string) =>
    invokeRaw<Attachment>("local_attachment_save", blob, name).catch(asError),

  attachSite: (fileId: string, name: string, mime: string) =>
    invoke<Attachment>("local_attachment_from_site", { fileId, name, mime }).catch(asError),
};

/** The chat list for a search text; it never goes stale, writes invalidate it. */
export const localChatsQuery = (q: string) =>
  queryOptions({ queryKey: queryKeys.localChats(q), queryFn: () => chatApi.list(q), staleTime: Infinity });

/** One chat with its messages; it never goes stale, writes replace it. */
export const localChatQuery = (id: string) =>
  queryOptions({ queryKey: queryKeys.localChat(id), queryFn: () => chatApi.get(id), staleTime: Infinity });
