import type { LocalChat } from "../chat/types";
import { siteRequest } from "../lib/site";
import { answerBody, filesNote, UNTITLED_EXPORT } from "./export";

// A read-only copy of a chat on the service's site: what is sent, and the three site calls.

export const NOTHING_TO_SHARE = "В чате пока нечего показать";

export interface Share {
  url: string;
  created_at: number | string;
  messages: number;
}

export interface SharedMessage {
  role: "user" | "assistant";
  model?: string;
  content: string;
  created_at: number;
}

export interface ShareBody {
  title: string;
  model: string;
  messages: SharedMessage[];
}

/**
 * Every occurrence of the home folder becomes "~". A home of one character ("/") is left alone:
 * replacing it would turn every slash of every path into "~".
 */
export function hideHome(text: string, home: string): string {
  const h = home.replace(/[/\\]+$/, "");
  if (h.length <= 1) return text;
  return text.split(h).join("~");
}

/** What the site stores for a chat; fails when no message is worth showing. */
export function shareBody(chat: LocalChat, label: (model: string) => string, home: string): ShareBody {
  const hide = (t: string) => hideHome(t, home);
  const messages: SharedMessage[] = [];
  for (const m of chat.messages) {
    if (m.role === "user") {
      if (!m.content?.trim()) continue;
      const files = filesNote(m);
      messages.push({ role: "user", content: hide(files ? `${m.content}\n\n${files}` : m.content), created_at: m.createdAt });
      continue;
    }
    if (m.status !== "done" && m.status !== "stopped") continue;
    const body = answerBody(m);
    if (!body.trim()) continue;
    messages.push({ role: "assistant", model: m.model ? label(m.model) : "", content: hide(body), created_at: m.createdAt });
  }
  if (messages.length === 0) throw new Error(NOTHING_TO_SHARE);
  const lastWithModel = [...chat.messages].reverse().find((m) => m.role === "assistant" && m.model);
  const model = lastWithModel?.model ? label(lastWithModel.model) : chat.model ? label(chat.model) : "";
  return { title: hide(chat.title?.trim() ? chat.title : UNTITLED_EXPORT), model, messages };
}

const sharePath = (chatId: string) => `/api/app/shares/${encodeURIComponent(chatId)}`;

export const shareApi = {
  get: async (chatId: string): Promise<Share | null> => {
    const data = await siteRequest<{ share?: Share | null }>("GET", sharePath(chatId));
    return data?.share ?? null;
  },
  create: async (chatId: string, body: ShareBody): Promise<Share> => {
    const data = await siteRequest<{ share?: Share | null } | Share>("POST", sharePath(chatId), body);
    const share = data && "share" in data ? data.share : (data as Share);
    if (!share || typeof share.url !== "string") throw new Error("Сайт не вернул ссылку");
    return share;
  },
  remove: (chatId: string): Promise<unknown> => siteRequest("DELETE", sharePath(chatId)),
};

/** The snapshot's time as the dialog shows it: day, month name, hours and minutes. */
export function shareDate(at: number | string): string {
  const d = typeof at === "number" ? new Date(at < 1e11 ? at * 1000 : at) : new Date(at);
  return d.toLocaleString("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });
}
