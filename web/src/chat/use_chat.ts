import { useCallback, useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { errorText, invoke } from "../lib/invoke";
import { newId, nowSeconds } from "../lib/ids";
import { queryClient, queryKeys } from "../lib/query";
import type { ModelEntry } from "../models/catalogue";
import { useModelChoice, type ModelChoice } from "../models/use_catalogue";
import { chatApi, localChatQuery } from "./chat_api";
import { useRunStore } from "./hooks";
import { isLiveMessage } from "./live";
import { runStore } from "./run_store";
import {
  filesAfter,
  sendMessage,
  startAgentRun,
  streamingAnswer,
  undoStepsAfter,
  type DraftAttachment,
  type RunToggles,
} from "./send";
import type { LiveRun, LocalChat, LocalMessage } from "./types";

// The controller of one chat for the screens: what is shown (messages, model, live runs) and every
// operation on the chat record.

export const NO_MODELS = "Нет моделей: войдите в Кавра или подключите свой ключ в настройках";
export const NOTHING_TO_COMPACT = "Сжимать пока нечего: в чате ещё нет ответов";
export const COMPACT_WHILE_BUSY = "Дождитесь конца ответа — потом сожму историю";
export const COMPACT_NEEDS_CHAT_MODEL = "Сжать историю может модель для ответов — выберите её";
export const UNTITLED = "Новый чат";

/** How a running picture or video generation is stopped; the media module installs it. */
let mediaStopper: ((chatId: string) => void) | null = null;
export function setMediaStopper(stop: ((chatId: string) => void) | null): void {
  mediaStopper = stop;
}

/** How a picture or video answer is asked for again; the media module installs it. */
export type MediaRetry = (chat: LocalChat, model: RunModel) => Promise<void>;
let mediaRetry: MediaRetry | null = null;
export function setMediaRetry(retry: MediaRetry | null): void {
  mediaRetry = retry;
}

type RunModel = Pick<ModelEntry, "source" | "id" | "kind" | "vision" | "thinkToggle" | "alwaysThinks" | "context">;

/** What the chat operations read at the moment they run. */
export interface ChatContext {
  chatId: string | null;
  model: RunModel | null;
  /** The folder of the chat to be created. */
  folder?: string;
  onCreated?: (chatId: string) => void;
}

const isMedia = (model: RunModel) => model.kind === "image" || model.kind === "video";

const cached = (id: string) => queryClient.getQueryData<LocalChat>(queryKeys.localChat(id)) ?? null;

const invalidateLists = () => queryClient.invalidateQueries({ queryKey: ["local-chats"] });

/** A message of the chat is being produced by a live agent or media run. */
export function chatBusy(chat: LocalChat | null): boolean {
  if (!chat) return false;
  return chat.messages.some((m) => m.status === "streaming" && isLiveMessage(chat.id, m.id));
}

function newRecord(ctx: ChatContext, model: RunModel): LocalChat {
  const now = nowSeconds();
  const chat: LocalChat = {
    id: newId(),
    title: "",
    providerId: model.source,
    model: model.id,
    pinned: false,
    createdAt: now,
    updatedAt: now,
    messages: [],
  };
  if (ctx.folder) chat.cwd = ctx.folder;
  return chat;
}


async function undoAfter(chat: LocalChat, msgId: string): Promise<void> {
  const steps = undoStepsAfter(chat.messages, msgId);
  if (steps.length === 0) return;
  await invoke<unknown>("agent_undo", { steps }).catch((e: unknown) => {
    throw new Error(errorText(e));
  });
}

/** The chat read for an operation: the cached record, else the stored one. */
async function current(id: string): Promise<LocalChat | null> {
  return cached(id) ?? (await chatApi.get(id).catch(() => null));
}

/** Runs an answer for a chat whose messages end with the given streaming assistant message. */
async function rerun(chat: LocalChat, answer: LocalMessage, toggles: RunToggles, model: RunModel, edit: (c: LocalChat) => LocalMessage[]) {
  const store = runStore();
  store.prepare(chat.id, answer.id, model.id);
  const build = (c: LocalChat): LocalChat => ({
    ...c,
    messages: edit(c),
    providerId: model.source,
    model: model.id,
    updatedAt: nowSeconds(),
  });
  queryClient.setQueryData(queryKeys.localChat(chat.id), build(chat));
  let saved: LocalChat;
  try {
    saved = (await chatApi.change(chat.id, build, chat)) ?? chat;
  } catch (e) {
    store.discard(answer.id);
    throw e;
  }
  invalidateLists();
  await startAgentRun(saved, answer.id, toggles, model);
}

/** The chat operations for a context; `useChat` builds them from its state. */
export function chatOps(ctx: ChatContext) {
  const requireModel = (): RunModel => {
    if (!ctx.model) throw new Error(NO_MODELS);
    return ctx.model;
  };

  const send = async (text: string, drafts: DraftAttachment[], toggles: RunToggles, compact?: string) => {
    const model = requireModel();
    let chat = ctx.chatId ? await current(ctx.chatId) : null;
    if (!chat) {
      // A chat that could not be read is written afresh under its own id.
      chat = { ...newRecord(ctx, model), ...(ctx.chatId ? { id: ctx.chatId } : {}) };
      queryClient.setQueryData(queryKeys.localChat(chat.id), chat);
    }
    await sendMessage(chat, text, drafts, toggles, model, ctx.onCreated, compact === undefined ? {} : { compact });
  };

  const ops = {
    send: (text: string, drafts: DraftAttachment[], toggles: RunToggles) => send(text, drafts, toggles),

    stop: async () => {
      if (!ctx.chatId) return;
      if (runStore().ofChat(ctx.chatId)) await runStore().stop(ctx.chatId);
      else if (runStore().running.has(ctx.chatId) && mediaStopper) mediaStopper(ctx.chatId);
      else await runStore().stop(ctx.chatId);
    },

    retry: async (toggles: RunToggles) => {
      const model = ctx.model;
      if (!model || !ctx.chatId) return;
      const chat = await current(ctx.chatId);
      if (!chat || chatBusy(chat)) return;
      if (isMedia(model)) {
        if (mediaRetry) await mediaRetry(chat, model);
        return;
      }
      const answer = streamingAnswer(model);
      await rerun(chat, answer, toggles, model, (c) => {
        const messages = [...c.messages];
        while (messages.length > 0 && messages[messages.length - 1].role === "assistant") messages.pop();
        return [...messages, answer];
      });
    },

    editAndResend: async (msgId: string, text: string, undoFiles: boolean, toggles: RunToggles) => {
      const model = ctx.model;
      if (!model || !ctx.chatId) return;
      const chat = await current(ctx.chatId);
      if (!chat || chatBusy(chat)) return;
      const original = chat.messages.find((m) => m.id === msgId);
      if (!original) return;
      if (undoFiles) await undoAfter(chat, msgId);
      const edited: LocalMessage = { ...original, id: newId(), content: text, createdAt: nowSeconds() };
      const answer = streamingAnswer(model);
      await rerun(chat, answer, toggles, model, (c) => {
        const at = c.messages.findIndex((m) => m.id === msgId);
        const before = at < 0 ? c.messages : c.messages.slice(0, at);
        return [...before, edited, answer];
      });
    },

    rewind: async (msgId: string, keep: boolean) => {
      if (!ctx.chatId) return;
      const chat = await current(ctx.chatId);
      if (!chat || chatBusy(chat) || !chat.messages.some((m) => m.id === msgId)) return;
      await undoAfter(chat, msgId);
      await chatApi.change(
        ctx.chatId,
        (c) => {
          const at = c.messages.findIndex((m) => m.id === msgId);
          if (at < 0) return null;
          return { ...c, messages: c.messages.slice(0, keep ? at + 1 : at), updatedAt: nowSeconds() };
        },
        chat,
      );
      invalidateLists();
    },

    compact: async (instructions: string, toggles: RunToggles) => {
      const chat = ctx.chatId ? await current(ctx.chatId) : null;
      if (!ctx.model || !chat?.messages.some((m) => m.role === "assistant")) throw new Error(NOTHING_TO_COMPACT);
      if (chatBusy(chat)) throw new Error(COMPACT_WHILE_BUSY);
      if (isMedia(ctx.model)) throw new Error(COMPACT_NEEDS_CHAT_MODEL);
      const trimmed = instructions.trim();
      await send(trimmed ? `/compact ${trimmed}` : "/compact", [], toggles, trimmed);
    },

    fork: async (msgId: string): Promise<string | null> => {
      if (!ctx.chatId) return null;
      const chat = await current(ctx.chatId);
      if (!chat) return null;
      const at = chat.messages.findIndex((m) => m.id === msgId);
      const upTo = at < 0 ? chat.messages : chat.messages.slice(0, at + 1);
      const now = nowSeconds();
      const { todos: _todos, ...rest } = chat;
      const copy: LocalChat = {
        ...rest,
        id: newId(),
        title: "↳ " + chat.title,
        pinned: false,
        createdAt: now,
        updatedAt: now,
        allow: [],
        messages: upTo.filter((m) => m.status !== "streaming"),
      };
      queryClient.setQueryData(queryKeys.localChat(copy.id), copy);
      await chatApi.save(copy);
      invalidateLists();
      return copy.id;
    },

    rename: async (text: string) => {
      const title = text.trim();
      if (!title || !ctx.chatId) return;
      await chatApi.change(ctx.chatId, (c) => ({ ...c, title }), cached(ctx.chatId));
      invalidateLists();
    },

    togglePin: async () => {
      if (!ctx.chatId) return;
      await chatApi.change(ctx.chatId, (c) => ({ ...c, pinned: !c.pinned }), cached(ctx.chatId));
      invalidateLists();
    },

    remove: async () => {
      if (!ctx.chatId) return;
      await chatApi.remove(ctx.chatId);
      queryClient.removeQueries({ queryKey: queryKeys.localChat(ctx.chatId), exact: true });
      invalidateLists();
    },

    /** The folder of an existing chat is stored in it; a new chat's folder is the caller's. */
    setCwd: async (folder: string) => {
      if (!ctx.chatId) return;
      await chatApi.change(ctx.chatId, (c) => ({ ...c, cwd: folder }), cached(ctx.chatId));
      invalidateLists();
    },
  };
  return ops;
}

export type ChatOps = ReturnType<typeof chatOps>;

export interface ChatController extends Omit<ChatOps, "setCwd"> {
  model: ModelChoice["model"];
  models: ModelChoice["models"];
  kind: ModelChoice["kind"];
  kinds: ModelChoice["kinds"];
  chooseKind: ModelChoice["chooseKind"];
  noModels: boolean;
  catalogLoading: boolean;
  chooseModel: ModelChoice["chooseModel"];
  messages: LocalMessage[];
  streaming: boolean;
  mediaBusy: boolean;
  stopMedia: () => void;
  liveOf: (msgId: string) => LiveRun | undefined;
  cwd: string | undefined;
  setCwd: (folder: string) => void;
  todos: unknown;
  chatId: string | null;
  title: string;
  pinned: boolean;
  loading: boolean;
  filesAfter: (msgId: string) => number;
  modelLabel: ModelChoice["modelLabel"];
  modelOf: ModelChoice["modelOf"];
  kavraModels: ModelChoice["catalogue"]["raw"];
}

/** The controller of one chat, or of a new chat while `chatId` is null. */
export function useChat(chatId: string | null, onCreated?: (chatId: string) => void, folder?: string): ChatController {
  const query = useQuery({ ...localChatQuery(chatId ?? ""), enabled: chatId !== null });
  const chat = chatId ? (query.data ?? null) : null;
  const store = useRunStore();

  const saveChatModel = useCallback(
    (source: string, id: string) =>
      chatId
        ? chatApi.change(chatId, (c) => ({ ...c, providerId: source, model: id }), cached(chatId)).then(invalidateLists)
        : undefined,
    [chatId],
  );
  const choice = useModelChoice(chat ? { id: chat.id, providerId: chat.providerId, model: chat.model } : null, saveChatModel);

  const [newFolder, setNewFolder] = useState<string | undefined>(folder);
  const ops = useMemo(
    () => chatOps({ chatId, model: choice.model, folder: newFolder, onCreated }),
    [chatId, choice.model, newFolder, onCreated],
  );

  const messages = chat?.messages ?? [];
  const agentBusy = messages.some((m) => m.status === "streaming" && store.get(m.id) !== undefined);
  const mediaBusy = chatId !== null && store.running.has(chatId) && !store.ofChat(chatId);

  return {
    ...ops,
    model: choice.model,
    models: choice.models,
    kind: choice.kind,
    kinds: choice.kinds,
    chooseKind: choice.chooseKind,
    noModels: choice.noModels,
    catalogLoading: choice.catalogLoading,
    chooseModel: choice.chooseModel,
    messages,
    streaming: agentBusy || mediaBusy,
    mediaBusy,
    stopMedia: () => {
      if (chatId && mediaStopper) mediaStopper(chatId);
    },
    liveOf: (msgId: string) => store.get(msgId),
    cwd: chatId ? chat?.cwd : newFolder,
    setCwd: (next: string) => {
      if (chatId) void ops.setCwd(next).catch(() => {});
      else setNewFolder(next);
    },
    todos: chat?.todos,
    chatId,
    title: chat?.title?.trim() ? chat.title : UNTITLED,
    pinned: chat?.pinned ?? false,
    loading: chatId !== null && query.isPending,
    filesAfter: (msgId: string) => filesAfter(messages, msgId),
    modelLabel: choice.modelLabel,
    modelOf: choice.modelOf,
    kavraModels: choice.catalogue.raw,
  };
}
