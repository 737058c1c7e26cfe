import type { LocalChat } from "../../src/chat/types";
import { keepRunMessages } from "../../src/bridge/mock/scenarios/chats";

/** The chat store's commands answered from `chats`, each record copied in and out as the back end would. */
export function memoryChats(chats: Map<string, LocalChat>) {
  return {
    local_chat_get: (a: { id: string }) => {
      const c = chats.get(a.id);
      if (!c) throw "чат не найден";
      return structuredClone(c);
    },
    local_chat_save: (a: { chat: LocalChat }) => {
      const messages = keepRunMessages(a.chat.messages ?? [], chats.get(a.chat.id)?.messages ?? null);
      chats.set(a.chat.id, structuredClone({ ...a.chat, messages }));
      return null;
    },
    local_chat_delete: (a: { id: string }) => {
      chats.delete(a.id);
      return null;
    },
  };
}
