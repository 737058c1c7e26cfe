import { chatApi } from "../chat/chat_api";
import { runStore } from "../chat/run_store";
import type { LocalChat } from "../chat/types";
import { errorText } from "../lib/invoke";
import { queryClient, queryKeys } from "../lib/query";
import { toast } from "../ui/toast";
import { chatTitle } from "./views";
import { askConfirm } from "../ui/confirm";

// What the sidebar's rows change in a chat. A change lays fields over the chat as it is stored now;
// a list entry carries no messages, so it is never written back in place of the stored chat.

const refreshLists = () => queryClient.invalidateQueries({ queryKey: ["local-chats"] });

export async function changeChat(id: string, fields: Partial<Omit<LocalChat, "id" | "messages">>): Promise<void> {
  try {
    await chatApi.change(id, (c) => ({ ...c, ...fields }));
  } catch (e) {
    toast(errorText(e), "error");
  }
  await refreshLists();
}

export const deleteQuestion = (c: Pick<LocalChat, "title">) => `Удалить чат «${chatTitle(c)}»? Вернуть его будет нельзя.`;

/**
 * Asks, then deletes. A failure leaves the chat where it was, with the back end's text in a toast.
 * Resolves true when the chat is gone.
 */
export async function deleteChat(chat: Pick<LocalChat, "id" | "title">): Promise<boolean> {
  if (!(await askConfirm(deleteQuestion(chat), "Удалить"))) return false;
  try {
    await chatApi.remove(chat.id);
  } catch (e) {
    toast(errorText(e), "error");
    return false;
  }
  queryClient.removeQueries({ queryKey: queryKeys.localChat(chat.id), exact: true });
  await refreshLists();
  return true;
}

export function markUnread(id: string): void {
  runStore().markUnread(id);
}
