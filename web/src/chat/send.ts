import { invokeReply } from "../lib/invoke";
import { newId, nowSeconds } from "../lib/ids";
import { queryClient, queryKeys } from "../lib/query";
import { getSettings } from "../lib/settings";
import { contextWindow, SERVICE_SOURCE, type ModelEntry } from "../models/catalogue";
import { chatApi } from "./chat_api";
import { runStore, type StartOptions } from "./run_store";
import type { Attachment, Block, LocalChat, LocalMessage } from "./types";

// The road of one user message: optimistic messages, stored attachments, the saved chat, a title
// request and the agent run.

export interface RunToggles {
  webSearch: boolean;
  thinking: boolean;
  mode: string;
}

/** An attachment still to store: a file on disk by path, or bytes with a name. */
export interface DraftAttachment {
  path?: string;
  blob?: Blob;
  name?: string;
}

export interface SendOptions {
  /** Compaction instructions; present (even empty) only for a compaction. */
  compact?: string;
}

type ModelForRun = Pick<ModelEntry, "source" | "id" | "kind" | "vision" | "thinkToggle" | "alwaysThinks" | "context">;

/** The model of the last message sent from this page, per chat. */
export const lastModelByChat = new Map<string, ModelForRun>();
chatApi.onChatDeleted((id) => lastModelByChat.delete(id));

/** How a message to a picture or video model is sent; the media module installs it. */
export type MediaSender = (
  chat: LocalChat,
  text: string,
  drafts: DraftAttachment[],
  model: ModelForRun,
  onCreated?: (chatId: string) => void,
) => Promise<void>;

let mediaSender: MediaSender | null = null;

export function setMediaSender(sender: MediaSender | null): void {
  mediaSender = sender;
}

/** The options of `agent_start` for a model and the composer's toggles. */
export function startOptions(toggles: RunToggles, model: ModelForRun, options: SendOptions = {}): StartOptions {
  const service = model.source === SERVICE_SOURCE;
  return {
    reasoning: model.thinkToggle ? toggles.thinking : service || model.alwaysThinks,
    webSearch: service ? toggles.webSearch : false,
    mode: toggles.mode ?? null,
    vision: model.vision,
    compact: options.compact ?? null,
    context: contextWindow(model, getSettings().contextMode),
  };
}

export function startAgentRun(chat: LocalChat, msgId: string, toggles: RunToggles, model: ModelForRun, options: SendOptions = {}): Promise<void> {
  return runStore().start(chat, msgId, model.source, model.id, startOptions(toggles, model, options));
}

const cacheEdit = (chatId: string, edit: (chat: LocalChat) => LocalChat) =>
  queryClient.setQueryData<LocalChat>(queryKeys.localChat(chatId), (c) => (c ? edit(c) : c));

const addAbsent = (messages: LocalMessage[], add: LocalMessage[]) => [
  ...messages,
  ...add.filter((m) => !messages.some((x) => x.id === m.id)),
];

/** The assistant message a run fills in, saved as "streaming" until the run ends. */
export function streamingAnswer(model: Pick<ModelEntry, "id">, createdAt = nowSeconds()): LocalMessage {
  return { id: newId(), role: "assistant", content: "", status: "streaming", model: model.id, attachments: [], createdAt };
}

export async function sendMessage(
  chat: LocalChat,
  text: string,
  drafts: DraftAttachment[],
  toggles: RunToggles,
  model: ModelForRun,
  onCreated?: (chatId: string) => void,
  options: SendOptions = {},
): Promise<void> {
  if (model.kind === "image" || model.kind === "video") {
    if (!mediaSender) throw new Error("media sender not installed");
    return mediaSender(chat, text, drafts, model, onCreated);
  }
  onCreated?.(chat.id);
  lastModelByChat.set(chat.id, model);

  const now = nowSeconds();
  const user: LocalMessage = { id: newId(), role: "user", content: text, status: "done", attachments: [], createdAt: now };
  const answer = streamingAnswer(model, now);

  const store = runStore();
  store.prepare(chat.id, answer.id, model.id);
  const key = queryKeys.localChat(chat.id);
  const shown = queryClient.getQueryData<LocalChat>(key) ?? chat;
  queryClient.setQueryData<LocalChat>(key, { ...shown, messages: addAbsent(shown.messages ?? [], [user, answer]) });

  let saved: LocalChat;
  try {
    const attachments: Attachment[] = [];
    for (const d of drafts) {
      if (d.path) attachments.push(await chatApi.attachPath(d.path));
      else if (d.blob) attachments.push(await chatApi.attachBlob(d.blob, d.name ?? ""));
    }
    const sent: LocalMessage = { ...user, attachments };
    const result = await chatApi.change(
      chat.id,
      (c) => {
        const messages = c.messages.some((m) => m.id === sent.id)
          ? c.messages.map((m) => (m.id === sent.id ? sent : m))
          : [...c.messages, sent];
        return {
          ...c,
          messages: addAbsent(messages, [answer]),
          providerId: model.source,
          model: model.id,
          updatedAt: nowSeconds(),
        };
      },
      chat,
    );
    saved = result ?? chat;
    queryClient.invalidateQueries({ queryKey: ["local-chats"] });
  } catch (e) {
    cacheEdit(chat.id, (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== user.id && m.id !== answer.id) }));
    store.discard(answer.id);
    throw e;
  }

  if (!saved.title?.trim()) void requestTitle(saved, model);
  await startAgentRun(saved, answer.id, toggles, model, options);
}

const titlesInFlight = new Set<string>();
const TEXT_NAME = /\.(txt|md|csv|json|ya?ml|log)$/i;

/** The kind of an attachment that the title request is told about. */
export function titleFileType(a: Pick<Attachment, "name" | "mime">): string {
  const mime = a.mime ?? "";
  for (const kind of ["image", "audio", "video"]) if (mime.startsWith(kind + "/")) return kind;
  if (mime.startsWith("text/") || TEXT_NAME.test(a.name ?? "")) return "text";
  return "doc";
}

/** Asks for a title of an untitled chat from its first user message; any failure is silent. */
export async function requestTitle(chat: LocalChat, model: Pick<ModelEntry, "source" | "id" | "kind">): Promise<void> {
  if (chat.title?.trim() || titlesInFlight.has(chat.id)) return;
  const first = chat.messages.find((m) => m.role === "user" && (m.content.trim() !== "" || (m.attachments?.length ?? 0) > 0));
  if (!first) return;
  titlesInFlight.add(chat.id);
  try {
    const title = await invokeReply<unknown>("chat_title", {
      providerId: model.kind === "chat" ? model.source : SERVICE_SOURCE,
      model: model.id,
      text: first.content,
      files: (first.attachments ?? []).map((a) => ({ name: a.name, type: titleFileType(a) })),
    });
    const trimmed = typeof title === "string" ? title.trim() : "";
    if (trimmed === "") return;
    await chatApi.change(chat.id, (c) => (c.title?.trim() ? null : { ...c, title: trimmed }), chat);
    queryClient.invalidateQueries({ queryKey: ["local-chats"] });
  } catch {
    // A chat without a generated title keeps its placeholder.
  } finally {
    titlesInFlight.delete(chat.id);
  }
}

export interface UndoStep {
  path: string;
  before: string | null;
  afterHash: unknown;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The file changes of the answers after a message that can be undone, in message and block order. */
export function undoStepsAfter(messages: readonly LocalMessage[], msgId: string): UndoStep[] {
  const at = messages.findIndex((m) => m.id === msgId);
  if (at < 0) return [];
  const steps: UndoStep[] = [];
  for (const m of messages.slice(at + 1)) {
    if (m.role !== "assistant" || !Array.isArray(m.blocks)) continue;
    for (const b of m.blocks as Block[]) {
      if (b?.type !== "tool_result" || b.is_error === true || !isObject(b.meta)) continue;
      const { undo, path } = b.meta;
      if (!isObject(undo) || typeof path !== "string") continue;
      steps.push({ path, before: typeof undo.before === "string" ? undo.before : null, afterHash: undo.afterHash });
    }
  }
  return steps;
}

/** The number of files that undoing the answers after a message would restore. */
export function filesAfter(messages: readonly LocalMessage[], msgId: string): number {
  return undoStepsAfter(messages, msgId).length;
}
