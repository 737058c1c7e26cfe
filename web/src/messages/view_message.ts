import type { ReactNode } from "react";
import { bridge } from "../bridge/current";
import type { Attachment, Block, LiveRun, LocalChat, LocalMessage, MessageStatus } from "../chat/types";
import { SERVICE_SOURCE, type ModelEntry } from "../models/catalogue";
import { codePointLength, cutCodePoints } from "../lib/text";

// The message as the message view draws it, built from the stored record. Stored values of the
// wrong shape (usage, sources) are dropped here, so the view never has to doubt them.

export interface ViewUsage {
  input_tokens: number;
  output_tokens: number;
  context?: number;
  /** Roubles; set only for answers of the service's media models. */
  cost?: number;
}

export interface Source {
  url: string;
  title?: string;
  /** The host name of `url` without a leading "www", or the raw `url` when it does not parse. */
  host: string;
  [key: string]: unknown;
}

export type MediaPart = { type: "image" | "video"; name: string; mime: string; size: number; path: string; url: string };
export type FilePart = { type: "file"; name: string; mime: string; size: number; path: string };
export type SourcesPart = { type: "sources"; data: Source[] };
export type ViewPart = MediaPart | FilePart | SourcesPart;

export interface ViewMessage {
  id: string;
  conversation_id: string;
  seq: number;
  role: "user" | "assistant";
  model: string;
  kind: "chat";
  content: string;
  reasoning: string;
  parts: ViewPart[];
  blocks: Block[];
  status: MessageStatus;
  error: string;
  usage: ViewUsage | null;
  created_at: number;
}

/** What a streaming answer shows while it is produced: an agent run, or a media generation's status. */
export interface LiveState {
  agent?: LiveRun;
  /** The line beside the placeholder's dot; a media generation's line is a component that follows its tick. */
  status?: ReactNode;
  content?: string;
  reasoning?: string;
  parts?: ViewPart[];
}

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "avif"]);
const VIDEO_EXTENSIONS = new Set(["mp4", "mov", "webm", "m4v", "avi", "mkv"]);

const text = (x: unknown): string => (typeof x === "string" ? x : "");
const count = (x: unknown): number => (typeof x === "number" && Number.isFinite(x) && x >= 0 ? x : 0);
const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** An attachment as an image, a video or a file, by its MIME type or its name's extension. */
export function attachmentPart(a: Attachment): MediaPart | FilePart {
  const name = text(a?.name);
  const mime = text(a?.mime);
  const path = text(a?.path);
  const size = count(a?.size);
  const ext = extensionOf(name);
  const kind = mime.toLowerCase().startsWith("image/") || IMAGE_EXTENSIONS.has(ext)
    ? "image"
    : mime.toLowerCase().startsWith("video/") || VIDEO_EXTENSIONS.has(ext)
      ? "video"
      : "file";
  if (kind === "file") return { type: "file", name, mime, size, path };
  return { type: kind, name, mime, size, path, url: path ? bridge.convertFileSrc(path) : "" };
}

/** The host of an address without a leading "www" label; the address itself when it does not parse. */
export function sourceHost(url: string): string {
  try {
    const host = new URL(url).hostname;
    return host.replace(/^www\./i, "") || url;
  } catch {
    return url;
  }
}

/** The stored sources with their hosts; entries without an address are left out. */
export function viewSources(stored: unknown): Source[] {
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((s): s is Record<string, unknown> => isRecord(s) && typeof s.url === "string" && s.url !== "")
    .map((s) => ({ ...s, url: s.url as string, title: typeof s.title === "string" ? s.title : undefined, host: sourceHost(s.url as string) }));
}

/** The stored usage with the view's names, or null when it is not an object. */
export function viewUsage(stored: unknown): ViewUsage | null {
  if (!isRecord(stored)) return null;
  const usage: ViewUsage = { input_tokens: count(stored.input), output_tokens: count(stored.output) };
  if (typeof stored.context === "number" && Number.isFinite(stored.context)) usage.context = stored.context;
  if (typeof stored.cost === "number" && Number.isFinite(stored.cost) && stored.cost >= 0) usage.cost = stored.cost;
  return usage;
}

export function viewMessage(m: LocalMessage, chatId: string, seq: number): ViewMessage {
  const sources = viewSources(m.sources);
  const parts: ViewPart[] = sources.length > 0 ? [{ type: "sources", data: sources }] : [];
  for (const a of Array.isArray(m.attachments) ? m.attachments : []) parts.push(attachmentPart(a));
  return {
    id: m.id,
    conversation_id: chatId,
    seq,
    role: m.role,
    model: text(m.model),
    kind: "chat",
    content: text(m.content),
    reasoning: text(m.reasoning),
    parts,
    blocks: Array.isArray(m.blocks) ? m.blocks.filter(isRecord) as Block[] : [],
    status: m.status ?? "done",
    error: text(m.error),
    usage: viewUsage(m.usage),
    created_at: typeof m.createdAt === "number" ? m.createdAt : 0,
  };
}

export function viewMessages(chat: LocalChat): ViewMessage[] {
  return chat.messages.map((m, i) => viewMessage(m, chat.id, i));
}

const joined = (items: string[]) => items.join("\n\n");

/** The live state of an agent run; `note` is the vision note shown until the run has a block. */
export function agentLiveState(run: LiveRun, note = ""): LiveState {
  return {
    agent: run,
    content: joined(run.blocks.filter((b) => b.type === "text" && text(b.text).trim() !== "").map((b) => text(b.text))),
    reasoning: joined(run.blocks.filter((b) => b.type === "thinking").map((b) => text(b.thinking))),
    status: run.blocks.length > 0 ? "" : note,
  };
}

const NAME_LIMIT = 60;

/**
 * What an answering service model that cannot see pictures says while the question's pictures are
 * described for it; empty for any other model or a question without pictures.
 */
export function visionNote(model: Pick<ModelEntry, "source" | "vision"> | null | undefined, question: ViewMessage | null | undefined): string {
  if (!model || model.source !== SERVICE_SOURCE || model.vision) return "";
  const images = (question?.parts ?? []).filter((p): p is MediaPart => p.type === "image");
  if (images.length === 0) return "";
  if (images.length > 1) return `Смотрю на картинки (${images.length}) — эта модель не видит изображения…`;
  const name = images[0].name;
  const shown = codePointLength(name) > NAME_LIMIT ? cutCodePoints(name, NAME_LIMIT - 1) + "…" : name;
  return `Смотрю на картинку «${shown}» — эта модель не видит изображения…`;
}
