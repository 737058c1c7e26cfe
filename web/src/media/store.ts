// The media-run store: one per page, it follows every picture or video generation of this page on
// the service's site, saves the produced files and writes the answer into the local chat. Runs whose
// site message is known are kept in local storage so that the main page resumes them after a reload.

import { bridge } from "../bridge/current";
import { chatApi } from "../chat/chat_api";
import { registerLiveCheck } from "../chat/live";
import { runStore } from "../chat/run_store";
import type { Attachment, EndStatus, LocalChat, LocalMessage } from "../chat/types";
import { nowSeconds } from "../lib/ids";
import { errorText, invoke, invokeStream } from "../lib/invoke";
import { queryClient } from "../lib/query";
import { SiteError, siteRequest } from "../lib/site";
import { cutAtWord } from "../lib/text";
import { readJson, STORAGE_KEYS, writeJson } from "../lib/storage";
import type { MediaKind } from "./rules";

export const NOT_FOUND = "Ответ на сайте не найден";
export const FAILED = "Не получилось";
const BODY_CHARS = 160;
const STREAM_GRACE_MS = 500;
const STOP_WAIT_MS = 3000;
const FILE_TYPES = new Set(["image", "video", "audio", "model3d", "file", "doc"]);

export interface MediaRun {
  chatId: string;
  msgId: string;
  askId?: string;
  model: string;
  kind: MediaKind;
  siteConv?: string;
  siteMsg?: string;
  /** Milliseconds since the epoch. */
  started: number;
  status: string;
  saving: boolean;
  done: boolean;
}

export interface SiteIds {
  conv: string;
  msg: string;
}

type Persisted = Omit<MediaRun, "status" | "saving" | "done">;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The site conversation of each local chat. */
export function readSiteConvs(): Record<string, string> {
  const raw = readJson<unknown>(STORAGE_KEYS.siteConvs);
  const out: Record<string, string> = {};
  if (!isObject(raw)) return out;
  for (const [k, v] of Object.entries(raw)) if (typeof v === "string" && v !== "") out[k] = v;
  return out;
}

export function setSiteConv(chatId: string, conv: string | null): void {
  const map = readSiteConvs();
  if (conv === null) delete map[chatId];
  else map[chatId] = conv;
  writeJson(STORAGE_KEYS.siteConvs, map);
}

const readPending = (): unknown[] => {
  const raw = readJson<unknown>(STORAGE_KEYS.mediaPending);
  return Array.isArray(raw) ? raw : [];
};

function persistedRun(e: unknown): Persisted | null {
  if (!isObject(e)) return null;
  const chatId = str(e.chatId);
  const msgId = str(e.msgId);
  const siteMsg = str(e.siteMsg);
  if (!chatId || !msgId || !siteMsg) return null;
  const started = typeof e.started === "number" && Number.isFinite(e.started) ? e.started : Date.now();
  const out: Persisted = {
    chatId,
    msgId,
    model: str(e.model) ?? "",
    kind: e.kind === "video" ? "video" : "image",
    siteMsg,
    started,
  };
  const askId = str(e.askId);
  const siteConv = str(e.siteConv);
  if (askId) out.askId = askId;
  if (siteConv) out.siteConv = siteConv;
  return out;
}

/** A status line: the label, the elapsed time (none while saving) and what follows it. */
export interface StatusParts {
  label: string;
  elapsed: string;
  suffix: string;
}

export const statusText = (p: StatusParts): string => (p.elapsed === "" ? p.label : `${p.label} ${p.elapsed}${p.suffix}`);

/** "1:05": minutes, a colon and two-digit seconds. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const EXTENSIONS: [RegExp, string][] = [
  [/png/, ".png"],
  [/jpe?g/, ".jpg"],
  [/webp/, ".webp"],
  [/mp4/, ".mp4"],
  [/quicktime/, ".mov"],
  [/webm/, ".webm"],
];

/** The name a produced file is stored under: its own, else a numbered one with the type's extension. */
export function partName(part: Record<string, unknown>, n: number): string {
  const own = typeof part.name === "string" ? part.name.trim() : "";
  if (own !== "") return own;
  const mime = (str(part.mime) ?? str(part.mime_type) ?? "").toLowerCase();
  const ext = EXTENSIONS.find(([re]) => re.test(mime))?.[1] ?? "";
  return `${part.type === "video" ? "видео" : "картинка"}-${n}${ext}`;
}

const collapse = (text: string) => cutAtWord(text.replace(/\s+/g, " ").trim(), BODY_CHARS);

/** Places an answer: in place of its own id, else right after its question, else at the end. */
export function placeAnswer(messages: readonly LocalMessage[], answer: LocalMessage, askId: string | undefined): LocalMessage[] {
  if (messages.some((m) => m.id === answer.id)) return messages.map((m) => (m.id === answer.id ? answer : m));
  const at = askId ? messages.findIndex((m) => m.id === askId) : -1;
  if (at < 0) return [...messages, answer];
  return [...messages.slice(0, at + 1), answer, ...messages.slice(at + 1)];
}

/** A cancellable pause: it ends early when the run is dropped. */
interface Pause {
  timer: ReturnType<typeof setTimeout>;
  resolve: () => void;
}

export class MediaStore {
  private runs = new Map<string, MediaRun>();
  private listeners = new Set<() => void>();
  private tickListeners = new Set<() => void>();
  private tickTimer: ReturnType<typeof setInterval> | null = null;
  private finishing = new Set<string>();
  private watching = new Set<string>();
  private pauses = new Map<string, Pause>();
  version = 0;

  constructor() {
    registerLiveCheck((_chatId, msgId) => this.runs.has(msgId));
    chatApi.onChatDeleted((id) => this.chatDeleted(id));
  }

  // ---- reading and subscriptions ---------------------------------------------------------------

  get(msgId: string): MediaRun | undefined {
    return this.runs.get(msgId);
  }

  ofChat(chatId: string): MediaRun[] {
    return [...this.runs.values()].filter((r) => r.chatId === chatId);
  }

  get size(): number {
    return this.runs.size;
  }

  /** The status line of a run's placeholder, or "" when there is no such run. */
  statusOf(msgId: string, now = Date.now()): string {
    const parts = this.statusParts(msgId, now);
    return parts ? statusText(parts) : "";
  }

  /** The status line in its parts: only `elapsed` changes from one tick to the next. */
  statusParts(msgId: string, now = Date.now()): StatusParts | null {
    const run = this.runs.get(msgId);
    if (!run) return null;
    if (run.saving) return { label: "Сохраняю файлы…", elapsed: "", suffix: "" };
    const video = run.kind === "video";
    const label = run.status !== "" ? run.status : video ? "Снимаю видео…" : "Рисую…";
    return { label, elapsed: elapsedText(now - run.started), suffix: video ? " · обычно 1–5 минут" : "" };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  onTick = (listener: () => void): (() => void) => {
    this.tickListeners.add(listener);
    return () => {
      this.tickListeners.delete(listener);
    };
  };

  snapshot = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  private startTick(): void {
    if (this.tickTimer !== null || this.runs.size === 0) return;
    this.tickTimer = setInterval(() => {
      for (const l of [...this.tickListeners]) l();
    }, 1000);
  }

  private stopTick(): void {
    if (this.tickTimer === null || this.runs.size > 0) return;
    clearInterval(this.tickTimer);
    this.tickTimer = null;
  }

  get ticking(): boolean {
    return this.tickTimer !== null;
  }

  // ---- persistence ------------------------------------------------------------------------------

  /**
   * Writes the entries of the given runs into the shared list: each is replaced, or removed when
   * this page no longer holds it; entries of the other page stay as they are.
   */
  private persist(...msgIds: string[]): void {
    const ids = new Set(msgIds);
    const list = readPending().filter((e) => !(isObject(e) && typeof e.msgId === "string" && ids.has(e.msgId)));
    for (const id of ids) {
      const run = this.runs.get(id);
      if (!run) continue;
      const { status: _s, saving: _v, done: _d, ...kept } = run;
      list.push(kept);
    }
    writeJson(STORAGE_KEYS.mediaPending, list);
  }

  /** The main page's start: every persisted run with its site message is watched again. */
  restore(): void {
    const restored: Persisted[] = [];
    for (const e of readPending()) {
      const run = persistedRun(e);
      if (run && !this.runs.has(run.msgId) && !restored.some((r) => r.msgId === run.msgId)) restored.push(run);
    }
    writeJson(STORAGE_KEYS.mediaPending, restored);
    for (const p of restored) {
      this.runs.set(p.msgId, { ...p, status: "", saving: false, done: false });
      runStore().setOutside(p.chatId, true);
    }
    if (restored.length === 0) return;
    this.startTick();
    this.changed();
    for (const p of restored) void this.watch(p.msgId);
  }

  // ---- lifecycle --------------------------------------------------------------------------------

  prepare(msgId: string, chatId: string, model: string, kind: MediaKind, site?: SiteIds): void {
    const run: MediaRun = { chatId, msgId, model, kind, started: Date.now(), status: "", saving: false, done: false };
    if (site) {
      run.siteConv = site.conv;
      run.siteMsg = site.msg;
    }
    this.runs.set(msgId, run);
    this.persist(msgId);
    runStore().setOutside(chatId, true);
    this.startTick();
    this.changed();
  }

  begin(msgId: string, site?: SiteIds, askId?: string): void {
    const run = this.runs.get(msgId);
    if (!run) {
      // The user stopped or left before the site answered: the generation there is not wanted.
      if (site) void this.postStop(site.msg);
      return;
    }
    if (site) {
      run.siteConv = site.conv;
      run.siteMsg = site.msg;
    }
    if (askId) run.askId = askId;
    this.persist(msgId);
    this.changed();
    if (run.siteMsg) void this.watch(msgId);
  }

  /** Writes an error answer in place of a run that could not start, once. */
  async fail(chatId: string, msgId: string, model: string, error: string): Promise<void> {
    // A run already stopped, finished or dropped keeps the answer it got.
    if (!this.runs.has(msgId)) return;
    await this.once(msgId, async () => {
      const askId = this.runs.get(msgId)?.askId;
      const answer: LocalMessage = { id: msgId, role: "assistant", content: "", status: "error", error, model, attachments: [], createdAt: nowSeconds() };
      const chat = await this.write(chatId, answer, askId);
      this.drop(msgId, false);
      runStore().outsideEnded(chatId, "error", `${FAILED} · ${this.titleOf(chatId, chat)}`, error);
    });
  }

  /**
   * Runs the end of a run unless another end of it is under way. The mark lasts only while that
   * end runs: by its close the run is dropped, and a run that is gone is not ended again.
   */
  private async once(msgId: string, end: () => Promise<void>): Promise<void> {
    if (this.finishing.has(msgId)) return;
    this.finishing.add(msgId);
    try {
      await end();
    } finally {
      this.finishing.delete(msgId);
    }
  }

  /** The answer's stop button. */
  async stop(msgId: string): Promise<void> {
    const run = this.runs.get(msgId);
    if (!run) return;
    if (!run.siteMsg) {
      await this.finish(msgId, { status: "stopped" });
      return;
    }
    let stopped: boolean | null = null;
    try {
      const answer = await siteRequest<unknown>("POST", `/api/messages/${encodeURIComponent(run.siteMsg)}/stop`);
      if (isObject(answer) && typeof answer.stopped === "boolean") stopped = answer.stopped;
    } catch {
      stopped = null;
    }
    if (stopped !== false || !this.runs.has(msgId)) return;
    setTimeout(() => {
      if (this.runs.has(msgId)) void this.finish(msgId, { status: "stopped" });
    }, STOP_WAIT_MS);
  }

  stopChat(chatId: string): void {
    for (const run of this.ofChat(chatId)) void this.stop(run.msgId);
  }

  discard(msgId: string): void {
    this.drop(msgId, true);
  }

  drop(msgId: string, stopOnSite: boolean): void {
    const run = this.runs.get(msgId);
    if (!run) return;
    this.runs.delete(msgId);
    this.persist(msgId);
    const pause = this.pauses.get(msgId);
    if (pause) {
      clearTimeout(pause.timer);
      this.pauses.delete(msgId);
      pause.resolve();
    }
    if (run.siteMsg) {
      void invoke("api_events_close", { messageId: run.siteMsg }).catch(() => {});
      if (stopOnSite) void this.postStop(run.siteMsg);
    }
    if (!this.ofChat(run.chatId).length) runStore().setOutside(run.chatId, false);
    this.stopTick();
    this.changed();
  }

  private chatDeleted(chatId: string): void {
    for (const run of this.ofChat(chatId)) this.drop(run.msgId, true);
    const conv = readSiteConvs()[chatId];
    if (!conv) return;
    setSiteConv(chatId, null);
    void siteRequest("DELETE", `/api/conversations/${encodeURIComponent(conv)}`).catch(() => {});
  }

  private postStop(siteMsg: string): Promise<void> {
    return siteRequest("POST", `/api/messages/${encodeURIComponent(siteMsg)}/stop`).then(
      () => {},
      () => {},
    );
  }

  // ---- watching ---------------------------------------------------------------------------------

  private pause(msgId: string, ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pauses.delete(msgId);
        resolve();
      }, ms);
      this.pauses.set(msgId, { timer, resolve });
    });
  }

  private async watch(msgId: string): Promise<void> {
    if (this.watching.has(msgId)) return;
    this.watching.add(msgId);
    try {
      let attempt = 0;
      while (this.runs.has(msgId)) {
        const run = this.runs.get(msgId)!;
        let result: { value: unknown } | null = null;
        try {
          result = await this.follow(run);
          if (!result && run.siteConv && this.runs.has(msgId)) result = await this.poll(run);
        } catch (e) {
          if (e instanceof SiteError && e.status === 404) result = { value: { status: "error", error: NOT_FOUND } };
        }
        if (!this.runs.has(msgId)) return;
        if (result) {
          await this.finish(msgId, result.value);
          return;
        }
        attempt++;
        await this.pause(msgId, Math.min(30_000, 2000 * attempt));
      }
    } finally {
      this.watching.delete(msgId);
    }
  }

  /** One pass over the message's event stream: the result of its `done`, or null. */
  private follow(run: MediaRun): Promise<{ value: unknown } | null> {
    return new Promise((resolve, reject) => {
      let settled = false;
      const end = (v: { value: unknown } | null) => {
        if (settled) return;
        settled = true;
        resolve(v);
      };
      const onEvent = (event: unknown) => {
        if (settled || !isObject(event) || !this.runs.has(run.msgId)) return;
        if (event.type === "done") end({ value: event.data });
        else if (event.type === "snapshot") this.setStatus(run.msgId, isObject(event.data) && typeof event.data.status === "string" ? event.data.status : "");
        else if (event.type === "status") this.setStatus(run.msgId, typeof event.data === "string" ? event.data : "");
      };
      invokeStream<unknown, unknown>("api_events", { messageId: run.siteMsg }, onEvent).then(
        () => setTimeout(() => end(null), STREAM_GRACE_MS),
        (e: unknown) => {
          if (settled) return;
          settled = true;
          reject(new SiteError(errorText(e), 0));
        },
      );
    });
  }

  private async poll(run: MediaRun): Promise<{ value: unknown } | null> {
    const conv = await siteRequest<unknown>("GET", `/api/conversations/${encodeURIComponent(run.siteConv ?? "")}`);
    const messages = isObject(conv) && Array.isArray(conv.messages) ? conv.messages : [];
    const message = messages.find((m) => isObject(m) && m.id === run.siteMsg);
    if (!isObject(message)) return { value: { status: "error", error: NOT_FOUND } };
    if (message.status === "streaming") return null;
    return { value: message };
  }

  private setStatus(msgId: string, status: string): void {
    const run = this.runs.get(msgId);
    if (!run || run.status === status) return;
    run.status = status;
    this.changed();
  }

  // ---- the end ----------------------------------------------------------------------------------

  /** Saves the files, writes the answer, drops the run and reports the end; once per run. */
  async finish(msgId: string, result: unknown): Promise<void> {
    const run = this.runs.get(msgId);
    if (!run) return;
    await this.once(msgId, () => this.finishRun(msgId, run, result));
  }

  private async finishRun(msgId: string, run: MediaRun, result: unknown): Promise<void> {
    const r = isObject(result) ? result : {};
    const status: EndStatus = r.status === "done" || r.status === "stopped" ? r.status : "error";
    let error: string | null = status === "error" ? (str(r.error) ?? FAILED) : null;
    const parts = (Array.isArray(r.parts) ? r.parts : []).filter(
      (p): p is Record<string, unknown> => isObject(p) && str(p.file_id) !== undefined && typeof p.type === "string" && FILE_TYPES.has(p.type),
    );
    const attachments: Attachment[] = [];
    if (parts.length > 0) {
      run.saving = true;
      this.changed();
      for (const [i, part] of parts.entries()) {
        const name = partName(part, i + 1);
        const mime = str(part.mime) ?? str(part.mime_type) ?? "";
        const saved = await this.download(part.file_id as string, name, mime);
        if (typeof saved === "string") error = `Файл «${name}» готов, но не скачался: ${saved}`;
        else attachments.push(saved);
      }
      run.saving = false;
    }
    if (!this.runs.has(msgId)) return;
    const cost = isObject(r.usage) && typeof r.usage.cost === "number" && Number.isFinite(r.usage.cost) ? r.usage.cost : null;
    const answer: LocalMessage = {
      id: msgId,
      role: "assistant",
      content: typeof r.content === "string" ? r.content : "",
      status: error !== null && attachments.length === 0 ? "error" : status,
      ...(error !== null ? { error } : {}),
      model: run.model,
      attachments,
      createdAt: Math.floor(run.started / 1000),
      usage: cost !== null ? { cost } : null,
    };
    run.done = true;
    const chat = await this.write(run.chatId, answer, run.askId);
    this.drop(msgId, false);

    const ended: EndStatus = answer.status === "stopped" || answer.status === "error" ? answer.status : "done";
    const title =
      ended === "error" ? FAILED : run.kind === "video" ? "Видео готово" : attachments.length > 1 ? "Картинки готовы" : "Картинка готова";
    let body = answer.error ?? "";
    if (body === "") {
      const messages = chat?.messages ?? [];
      const asked = messages.find((m) => m.id === run.askId && m.role === "user") ?? messages.findLast((m) => m.role === "user");
      body = collapse(asked?.content ?? "");
    }
    runStore().outsideEnded(run.chatId, ended, `${title} · ${this.titleOf(run.chatId, chat)}`, body);
  }

  /** A stored attachment, or the reason of the last of three failed attempts. */
  private async download(fileId: string, name: string, mime: string): Promise<Attachment | string> {
    let reason = "";
    for (let attempt = 1; attempt <= 3; attempt++) {
      try {
        return await chatApi.attachSite(fileId, name, mime);
      } catch (e) {
        reason = errorText(e);
      }
      if (attempt < 3) await new Promise((r) => setTimeout(r, attempt * 2000));
    }
    return reason;
  }

  private async write(chatId: string, answer: LocalMessage, askId: string | undefined): Promise<LocalChat | null> {
    let chat: LocalChat | null = null;
    try {
      chat = await chatApi.change(chatId, (c) => ({ ...c, messages: placeAnswer(c.messages ?? [], answer, askId), updatedAt: nowSeconds() }));
    } catch {
      // The answer stays on the site; a chat that cannot be written keeps its placeholder gone.
    }
    void queryClient.invalidateQueries({ queryKey: ["local-chats"] });
    return chat;
  }

  private titleOf(chatId: string, chat: LocalChat | null): string {
    return chat?.title?.trim() ? chat.title : runStore().chatTitleOf(chatId);
  }
}

let store: MediaStore | null = null;

/** The page's one media-run store. */
export function mediaStore(): MediaStore {
  if (!store) store = new MediaStore();
  return store;
}

/** Only the main window resumes persisted runs: both pages share one storage. */
export function isMainWindow(): boolean {
  return bridge.window.label === "main";
}
