import type { LocalChat } from "../../src/chat/types";

/** The chat store's commands answered from `chats`, each record copied in and out as the back end would. */
export function memoryChats(chats: Map<string, LocalChat>) {
  return {
    local_chat_get: (a: { id: string }) => {
      const c = chats.get(a.id);
      if (!c) throw "чат не найден";
      return structuredClone(c);
    },
    local_chat_save: (a: { chat: LocalChat }) => {
      chats.set(a.chat.id, structuredClone(a.chat));
      return null;
    },
    local_chat_delete: (a: { id: string }) => {
      chats.delete(a.id);
      return null;
    },
  };
}
