// Sending a message to a picture or video model: the files go to the service, the message to a
// conversation on the service's site, and the media-run store follows the answer.

import { chatApi } from "../chat/chat_api";
import { lastModelByChat, requestTitle, setMediaSender, streamingAnswer, type DraftAttachment, type MediaSender } from "../chat/send";
import type { Attachment, LocalChat, LocalMessage } from "../chat/types";
import { setMediaRetry, setMediaStopper, type MediaRetry } from "../chat/use_chat";
import { newId, nowSeconds } from "../lib/ids";
import { errorText, invoke } from "../lib/invoke";
import { queryClient, queryKeys } from "../lib/query";
import { SiteError, siteRequest } from "../lib/site";
import { attachmentKind, readParams, requestParams, type MediaKind } from "./rules";
import { isMainWindow, mediaStore, readSiteConvs, setSiteConv, type SiteIds } from "./store";

export const DEFAULT_CONV_TITLE = "Чат приложения";
const TITLE_CHARS = 200;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const mediaKind = (kind: string): MediaKind => (kind === "video" ? "video" : "image");

/** Uploads the files, finds or makes the site conversation and posts the message there. */
export async function startOnSite(chat: LocalChat, text: string, attachments: readonly Attachment[], model: string, kind: MediaKind): Promise<SiteIds> {
  const params = requestParams(kind, model, readParams(), attachments.map(attachmentKind), text);
  let ids: string[] = [];
  if (attachments.length > 0) {
    try {
      const files = await invoke<unknown>("upload_files", { paths: attachments.map((a) => a.path) });
      ids = (Array.isArray(files) ? files : []).map((f) => (isObject(f) ? String(f.id ?? "") : "")).filter((id) => id !== "");
    } catch (e) {
      throw new Error(`Не удалось отправить файлы: ${errorText(e)}`);
    }
  }
  const body = { content: text, attachments: ids, model, params };
  for (let attempt = 1; ; attempt++) {
    let conv = readSiteConvs()[chat.id];
    if (!conv) {
      const title = Array.from(chat.title?.trim() ? chat.title : DEFAULT_CONV_TITLE).slice(0, TITLE_CHARS).join("");
      const made = await siteRequest<unknown>("POST", "/api/conversations", { model, title, settings: { app: true } });
      conv = isObject(made) && typeof made.id === "string" ? made.id : String(isObject(made) ? (made.id ?? "") : "");
      if (conv === "") throw new Error("Сайт не создал беседу");
      setSiteConv(chat.id, conv);
    }
    try {
      const posted = await siteRequest<unknown>("POST", `/api/conversations/${encodeURIComponent(conv)}/messages`, body);
      const answer = isObject(posted) && isObject(posted.assistant_message) ? posted.assistant_message.id : undefined;
      if (typeof answer !== "string" || answer === "") throw new Error("Сайт не принял сообщение");
      return { conv, msg: answer };
    } catch (e) {
      // The site forgot the conversation: one new one, one more post.
      if (attempt === 1 && e instanceof SiteError && e.status === 404) {
        setSiteConv(chat.id, null);
        continue;
      }
      throw e;
    }
  }
}

const cacheEdit = (chatId: string, edit: (chat: LocalChat) => LocalChat) =>
  queryClient.setQueryData<LocalChat>(queryKeys.localChat(chatId), (c) => (c ? edit(c) : c));

const withMessage = (messages: readonly LocalMessage[], m: LocalMessage) =>
  messages.some((x) => x.id === m.id) ? messages.map((x) => (x.id === m.id ? m : x)) : [...messages, m];

export const sendMedia: MediaSender = async (chat, text, drafts, model, onCreated) => {
  const kind = mediaKind(model.kind);
  const user: LocalMessage = { id: newId(), role: "user", content: text, status: "done", attachments: [], createdAt: nowSeconds() };
  cacheEdit(chat.id, (c) => ({ ...c, messages: withMessage(c.messages ?? [], user) }));

  let site: SiteIds;
  const attachments: Attachment[] = [];
  try {
    for (const d of drafts as DraftAttachment[]) {
      if (d.path) attachments.push(await chatApi.attachPath(d.path));
      else if (d.blob) attachments.push(await chatApi.attachBlob(d.blob, d.name ?? ""));
    }
    site = await startOnSite(chat, text, attachments, model.id, kind);
  } catch (e) {
    cacheEdit(chat.id, (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== user.id) }));
    throw e;
  }
  onCreated?.(chat.id);
  lastModelByChat.set(chat.id, model);

  const sent: LocalMessage = { ...user, attachments };
  const answer = streamingAnswer(model);
  const store = mediaStore();
  store.prepare(answer.id, chat.id, model.id, kind);
  const build = (c: LocalChat): LocalChat => ({
    ...c,
    messages: withMessage(withMessage(c.messages ?? [], sent), answer),
    providerId: model.source,
    model: model.id,
    updatedAt: nowSeconds(),
  });
  cacheEdit(chat.id, build);
  let saved: LocalChat = chat;
  try {
    saved = (await chatApi.change(chat.id, build, chat)) ?? chat;
  } catch (e) {
    // The message went to the site but not into the chat: the generation there is not wanted, and
    // beginning a run that is gone stops it on the site.
    store.discard(answer.id);
    store.begin(answer.id, site, user.id);
    cacheEdit(chat.id, (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== user.id && m.id !== answer.id) }));
    throw e;
  }
  void queryClient.invalidateQueries({ queryKey: ["local-chats"] });
  if (!saved.title?.trim()) void requestTitle(saved, model);
  store.begin(answer.id, site, user.id);
};

/** The newest question of the chat asked again with the current model. */
export const retryMedia: MediaRetry = async (chat, model) => {
  const kind = mediaKind(model.kind);
  const question = chat.messages.findLast((m) => m.role === "user");
  if (!question) return;
  const answer = streamingAnswer(model);
  const store = mediaStore();
  store.prepare(answer.id, chat.id, model.id, kind);
  store.begin(answer.id, undefined, question.id);
  cacheEdit(chat.id, (c) => ({ ...c, messages: withMessage(c.messages, answer) }));
  let site: SiteIds;
  try {
    site = await startOnSite(chat, question.content, question.attachments ?? [], model.id, kind);
  } catch (e) {
    await store.fail(chat.id, answer.id, model.id, errorText(e));
    return;
  }
  store.begin(answer.id, site, question.id);
};

let installed = false;

/** Hands the chat state its media roads and, in the main window, resumes the persisted runs. */
export function installMedia(): void {
  if (installed) return;
  installed = true;
  setMediaSender(sendMedia);
  setMediaRetry(retryMedia);
  setMediaStopper((chatId) => mediaStore().stopChat(chatId));
  if (isMainWindow()) mediaStore().restore();
}
