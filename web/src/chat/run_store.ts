import { appApi } from "../lib/api";
import { errorText, invoke, listen } from "../lib/invoke";
import { queryClient, queryKeys } from "../lib/query";
import { getSettings, patchSettings } from "../lib/settings";
import { readJson, STORAGE_KEYS, writeJson } from "../lib/storage";
import { cutAtWord } from "../lib/text";
import { nowSeconds } from "../lib/ids";
import { askSummary, plainTextOf } from "./ask_summary";
import { chatApi } from "./chat_api";
import { followFocus, isMainPage, pageFocused, quickOnScreen } from "./focus";
import { noteRunEnded, registerLiveCheck } from "./live";
import type { AskRequest, Block, EndStatus, LiveRun, LocalChat, LocalMessage } from "./types";

// The page's live copy of every agent run, folded from the "agent" events, with the unread marks
// and the desktop notifications at the end of a run.

/** A tool's live output stops growing once it holds this many characters. */
export const OUTPUT_CAP = 200_000;
const ATTENTION_MS = 120_000;
const BODY_CHARS = 160;
const APP_TITLE = "Кавра";

export interface StartOptions {
  reasoning: boolean | null;
  webSearch: boolean | null;
  mode: string | null;
  vision: boolean | null;
  compact: string | null;
  context: number | null;
}

export interface Reply {
  decision: "allow" | "always" | "deny";
  note?: string | null;
  answers?: unknown;
}

type Event = Record<string, unknown>;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

const RUN_EVENTS = new Set(["start", "delta", "reasoning", "recast", "block", "running", "output", "ask", "answered", "usage"]);
const TEXT_EVENTS = new Set(["delta", "reasoning", "recast", "output"]);

function emptyRun(chatId: string, msgId: string, model = ""): LiveRun {
  return { chatId, msgId, model, blocks: [], asks: [], outputs: {}, running: null, input: 0, output: 0 };
}

function loadUnread(): Set<string> {
  const stored = readJson<unknown>(STORAGE_KEYS.unread);
  return new Set(Array.isArray(stored) ? stored.filter((v): v is string => typeof v === "string") : []);
}

/**
 * A run's changes since readers last saw it. `run` is a private shallow copy whose `blocks` list
 * may be changed in place; when `tail` is set, the last block of that list is a text or thinking
 * block whose full text is `tailText`, written into a new block object when the draft is
 * published. A long answer thus grows by string appends only, not by a new run and list per event.
 */
interface Draft {
  run: LiveRun;
  tail: "text" | "thinking" | null;
  tailText: string;
}

/** Appends text to the last block when it has the given type, else adds a new block of that type. */
function appendText(d: Draft, type: "text" | "thinking", text: string): void {
  if (d.tail === type) {
    d.tailText += text;
    return;
  }
  closeTail(d);
  const blocks = d.run.blocks;
  const last = blocks[blocks.length - 1];
  if (last && last.type === type) {
    d.tailText = (typeof last[type] === "string" ? (last[type] as string) : "") + text;
  } else {
    blocks.push({ type, [type]: "" });
    d.tailText = text;
  }
  d.tail = type;
}

/** Writes the draft's growing text into its last block, as a new object: readers may hold the old one. */
function closeTail(d: Draft): void {
  if (d.tail === null) return;
  const blocks = d.run.blocks;
  const at = blocks.length - 1;
  blocks[at] = { ...blocks[at], [d.tail]: d.tailText };
  d.tail = null;
  d.tailText = "";
}

/** Moves a tail of the last text block into a thinking block, when the text block ends with it. */
function recast(blocks: Block[], text: string): Block[] {
  const last = blocks[blocks.length - 1];
  if (text === "" || !last || last.type !== "text" || typeof last.text !== "string" || !last.text.endsWith(text)) {
    return blocks;
  }
  const rest = last.text.slice(0, last.text.length - text.length);
  const head = blocks.slice(0, -1);
  if (rest.trim() !== "") head.push({ ...last, text: rest });
  return [...head, { type: "thinking", thinking: text }];
}

export class RunStore {
  /** The runs as readers last saw them; a run with a draft is published before it is read. */
  private live = new Map<string, LiveRun>();
  private drafts = new Map<string, Draft>();
  version = 0;
  ready: Promise<void> | null = null;
  unread: Set<string> = loadUnread();
  viewing: string | null = null;
  attention: { chatId: string; at: number } | null = null;
  private listeners = new Set<() => void>();
  private notifiedAsks = new Set<string>();
  private leftovers = new Map<string, string[]>();
  private ended = new Set<(chatId: string, status: EndStatus) => void>();
  private outside = new Set<string>();
  private flushPending = false;

  constructor() {
    followFocus();
    registerLiveCheck((_chatId, msgId) => this.live.has(msgId));
    chatApi.onChatDeleted((id) => this.chatDeleted(id));
  }

  /** A deleted chat's unread mark and steering notes go with it. */
  private chatDeleted(chatId: string): void {
    this.leftovers.delete(chatId);
    if (this.unread.has(chatId) || loadUnread().has(chatId)) {
      this.changeUnread((marks) => marks.delete(chatId));
      this.signal();
    }
  }

  // ---- subscription --------------------------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  snapshot = (): number => this.version;

  /** Raises the version; listeners hear of it once per animation frame (a 0 ms timer while hidden). */
  private signal(): void {
    this.version++;
    if (this.flushPending) return;
    this.flushPending = true;
    const flush = () => {
      this.flushPending = false;
      this.settle();
      for (const l of [...this.listeners]) l();
    };
    const hidden = typeof document !== "undefined" && document.visibilityState === "hidden";
    if (hidden || typeof requestAnimationFrame !== "function") setTimeout(flush, 0);
    else requestAnimationFrame(flush);
  }

  // ---- drafts --------------------------------------------------------------------------------

  /** The run's draft, started from the run readers last saw (an empty one for an unknown run). */
  private draft(msgId: string, chatId: unknown): Draft {
    const known = this.drafts.get(msgId);
    if (known) return known;
    let run = this.live.get(msgId);
    if (!run) {
      run = emptyRun(typeof chatId === "string" ? chatId : "", msgId);
      this.live.set(msgId, run);
      queryClient.invalidateQueries({ queryKey: ["local-chats"] });
    }
    const d: Draft = { run: { ...run, blocks: run.blocks.slice() }, tail: null, tailText: "" };
    this.drafts.set(msgId, d);
    return d;
  }

  /** Hands the draft out as the run's new object; later changes start a new draft. */
  private publish(msgId: string, d: Draft): void {
    closeTail(d);
    this.live.set(msgId, d.run);
    this.drafts.delete(msgId);
  }

  private settle(): void {
    if (this.drafts.size === 0) return;
    for (const [msgId, d] of [...this.drafts]) this.publish(msgId, d);
  }

  /** Sets or drops a run outright, with any changes still pending for it. */
  private put(msgId: string, run: LiveRun | null): boolean {
    const before = this.drafts.get(msgId)?.run ?? this.live.get(msgId);
    this.drafts.delete(msgId);
    if (run) {
      this.live.set(msgId, run);
      return true;
    }
    // A dropped run's open asks will not be asked again.
    for (const a of before?.asks ?? []) this.notifiedAsks.delete(a.id);
    if (before) noteRunEnded(before.chatId, msgId);
    return this.live.delete(msgId);
  }

  // ---- reading -------------------------------------------------------------------------------

  /** Every live run by message id, up to date. */
  get runs(): ReadonlyMap<string, LiveRun> {
    this.settle();
    return this.live;
  }

  get(msgId: string): LiveRun | undefined {
    const d = this.drafts.get(msgId);
    if (d) this.publish(msgId, d);
    return this.live.get(msgId);
  }

  ofChat(chatId: string): LiveRun | undefined {
    for (const run of this.runs.values()) if (run.chatId === chatId) return run;
    return undefined;
  }

  get waiting(): Set<string> {
    const ids = new Set<string>();
    for (const run of this.runs.values()) if (run.asks.length > 0) ids.add(run.chatId);
    return ids;
  }

  get running(): Set<string> {
    const ids = new Set<string>(this.outside);
    for (const run of this.live.values()) ids.add(run.chatId);
    return ids;
  }

  // ---- lifecycle -----------------------------------------------------------------------------

  init(): Promise<void> {
    if (!this.ready) this.ready = this.load();
    return this.ready;
  }

  private async load(): Promise<void> {
    listen<unknown>("agent", (event) => {
      void this.apply(event);
    });
    let items: unknown = [];
    try {
      items = await invoke<unknown>("agent_runs");
    } catch {
      items = [];
    }
    if (!Array.isArray(items)) return;
    let changed = false;
    for (const item of items) {
      if (!isObject(item) || typeof item.chatId !== "string" || typeof item.msgId !== "string") continue;
      const state = isObject(item.state) ? item.state : {};
      this.put(item.msgId, {
        ...emptyRun(item.chatId, item.msgId),
        ...state,
        chatId: item.chatId,
        msgId: item.msgId,
        model: "",
        blocks: Array.isArray(state.blocks) ? (state.blocks as Block[]) : [],
        asks: Array.isArray(state.asks) ? (state.asks as AskRequest[]) : [],
        outputs: isObject(state.outputs) ? (state.outputs as Record<string, string>) : {},
        running: typeof state.running === "string" ? state.running : null,
        input: num(state.input, 0),
        output: num(state.output, 0),
      });
      changed = true;
    }
    if (changed) this.signal();
  }

  prepare(chatId: string, msgId: string, model: string): void {
    if (!this.live.has(msgId)) this.live.set(msgId, emptyRun(chatId, msgId, model));
    this.signal();
  }

  discard(msgId: string): void {
    if (this.put(msgId, null)) this.signal();
  }

  // ---- agent commands ------------------------------------------------------------------------

  /** Starts the run; a failure is written into the chat as an error answer, not passed on. */
  async start(chat: LocalChat, msgId: string, providerId: string, model: string, options: StartOptions): Promise<void> {
    this.prepare(chat.id, msgId, model);
    await this.init();
    try {
      await invoke("agent_start", { chatId: chat.id, msgId, providerId, model, options });
    } catch (e) {
      const now = nowSeconds();
      const failed: LocalMessage = {
        id: msgId,
        role: "assistant",
        content: "",
        model,
        status: "error",
        error: errorText(e),
        attachments: [],
        createdAt: now,
      };
      this.put(msgId, null);
      await chatApi
        .change(chat.id, (c) => ({ ...c, messages: [...c.messages.filter((m) => m.id !== msgId), failed], updatedAt: now }), chat)
        .catch(() => {});
      this.signal();
    }
  }

  stop(chatId: string): Promise<void> {
    return invoke<void>("agent_stop", { chatId }).catch(() => {});
  }

  setMode(chatId: string, mode: string): Promise<void> {
    return invoke<void>("agent_set_mode", { chatId, mode }).catch(() => {});
  }

  steer(chatId: string, text: string): Promise<void> {
    return invoke<void>("agent_steer", { chatId, text }).catch((e: unknown) => {
      throw new Error(errorText(e));
    });
  }

  reply(chatId: string, id: string, reply: Reply): Promise<void> {
    return invoke<void>("agent_reply", { chatId, id, reply }).catch((e: unknown) => {
      throw new Error(errorText(e));
    });
  }

  // ---- events --------------------------------------------------------------------------------

  /** Folds one "agent" event into the live runs; malformed events are ignored. */
  apply(event: unknown): Promise<void> | void {
    try {
      if (this.growText(event)) return;
      return this.fold(event);
    } catch {
      // A malformed event must never break the page's event channel.
    }
  }

  /**
   * The common case of a long answer, kept short: a piece of text for the block a run's draft is
   * already growing. Anything else is left to `fold`.
   */
  private growText(event: unknown): boolean {
    if (typeof event !== "object" || event === null) return false;
    const e = event as Event;
    const type = e.type;
    if (type !== "delta" && type !== "reasoning") return false;
    const msgId = e.msgId;
    const text = e.text;
    if (typeof msgId !== "string" || typeof text !== "string") return false;
    const d = this.drafts.get(msgId);
    if (d === undefined || d.tail !== (type === "delta" ? "text" : "thinking")) return false;
    appendText(d, d.tail, text);
    this.signal();
    return true;
  }

  private fold(event: unknown): Promise<void> | void {
    if (!isObject(event) || typeof event.type !== "string") return;
    const e: Event = event;
    switch (e.type) {
      case "todos": {
        if (typeof e.chatId !== "string") return;
        const key = queryKeys.localChat(e.chatId);
        if (queryClient.getQueryData(key)) queryClient.setQueryData<LocalChat>(key, (c) => (c ? { ...c, todos: e.todos } : c));
        return;
      }
      case "end": {
        if (typeof e.chatId !== "string" || typeof e.msgId !== "string") return;
        if (Array.isArray(e.notes)) {
          const notes = e.notes.filter((n): n is string => typeof n === "string" && n !== "");
          if (notes.length > 0) this.leftovers.set(e.chatId, [...(this.leftovers.get(e.chatId) ?? []), ...notes]);
        }
        const status: EndStatus = e.status === "stopped" || e.status === "error" ? e.status : "done";
        return this.finish(e.chatId, e.msgId, status, typeof e.error === "string" ? e.error : "");
      }
      case "mode":
        if (typeof e.mode === "string") patchSettings({ toggles: { mode: e.mode } });
        return;
    }
    const type = e.type as string;
    if (!RUN_EVENTS.has(type) || typeof e.msgId !== "string" || e.msgId === "") return;
    if (TEXT_EVENTS.has(type) && typeof e.text !== "string") return;
    const msgId = e.msgId;
    const d = this.draft(msgId, e.chatId);
    // The draft is both the run before the event and the run after it: fields are replaced, never
    // changed in place, except the draft's own block list.
    const run = d.run;
    const next = d.run;
    const text = e.text as string;
    switch (type) {
      case "delta":
        appendText(d, "text", text);
        break;
      case "reasoning":
        appendText(d, "thinking", text);
        break;
      case "recast":
        closeTail(d);
        next.blocks = recast(run.blocks, text);
        break;
      case "block": {
        if (!isObject(e.block)) break;
        const block = e.block as Block;
        closeTail(d);
        next.blocks.push(block);
        if (block.type === "tool_result" && typeof block.tool_use_id === "string") {
          const { [block.tool_use_id]: _gone, ...outputs } = run.outputs;
          next.outputs = outputs;
          if (run.running === block.tool_use_id) next.running = null;
        }
        break;
      }
      case "running":
        next.running = typeof e.id === "string" ? e.id : null;
        break;
      case "output": {
        if (typeof e.id !== "string") break;
        const before = run.outputs[e.id] ?? "";
        if (before.length < OUTPUT_CAP) next.outputs = { ...run.outputs, [e.id]: before + text };
        break;
      }
      case "ask": {
        if (!isObject(e.request) || typeof e.request.id !== "string") break;
        const request = e.request as unknown as AskRequest;
        const at = run.asks.findIndex((a) => a.id === request.id);
        next.asks = at >= 0 ? run.asks.map((a, i) => (i === at ? request : a)) : [...run.asks, request];
        if (!pageFocused() && !this.notifiedAsks.has(request.id)) {
          this.notifiedAsks.add(request.id);
          this.notify(next.chatId, "Нужно ваше решение · " + this.chatTitleOf(next.chatId), askSummary(request));
        }
        break;
      }
      case "answered":
        next.asks = run.asks.filter((a) => a.id !== e.id);
        if (typeof e.id === "string") this.notifiedAsks.delete(e.id);
        break;
      case "usage":
        next.input = num(e.input, run.input);
        next.output = num(e.output, run.output);
        if (typeof e.context === "number") next.context = e.context;
        break;
    }
    this.signal();
  }

  /** The chat's title for a notification: the cached record's, else any cached list's, else the app's name. */
  chatTitleOf(chatId: string): string {
    const cached = queryClient.getQueryData<LocalChat>(queryKeys.localChat(chatId));
    if (cached?.title) return cached.title;
    for (const [, list] of queryClient.getQueriesData<LocalChat[]>({ queryKey: ["local-chats"] })) {
      if (!Array.isArray(list)) continue;
      const hit = list.find((c) => c?.id === chatId && typeof c.title === "string" && c.title !== "");
      if (hit) return hit.title;
    }
    return APP_TITLE;
  }

  /** The end of a run: the chat is read back first, then the live run goes. */
  async finish(chatId: string, msgId: string, status: EndStatus, error: string): Promise<void> {
    const run = this.get(msgId);
    let chat: LocalChat | null = null;
    try {
      chat = (await chatApi.get(chatId)) ?? null;
    } catch {
      chat = null;
    }
    if (chat) queryClient.setQueryData(queryKeys.localChat(chatId), chat);
    this.put(msgId, null);
    this.signal();
    queryClient.invalidateQueries({ queryKey: ["local-chats"] });

    let text = plainTextOf(run?.blocks);
    if (text === "") text = plainTextOf(chat?.messages?.find((m) => m.id === msgId)?.blocks);
    const title = status === "error" ? "Ответ не получен" : "Ответ готов · " + (chat?.title ? chat.title : APP_TITLE);
    this.endRules(chatId, status, title, error !== "" ? error : cutAtWord(text.replace(/\s+/g, " ").trim(), BODY_CHARS));

    for (const cb of [...this.ended]) cb(chatId, status);
  }

  /** The end of a media run outside this store: the unread and notification rules of an agent run's end. */
  outsideEnded(chatId: string, status: EndStatus, title: string, body: string): void {
    this.endRules(chatId, status, title, body);
  }

  private endRules(chatId: string, status: EndStatus, title: string, body: string): void {
    if (status === "stopped") return;
    // An answer the focused quick window shows is on screen as much as one in this window.
    const inQuick = quickOnScreen(chatId);
    const focused = pageFocused();
    if (!(this.viewing === chatId && focused) && !inQuick) this.markUnread(chatId);
    if (!focused && !inQuick) this.notify(chatId, title, body);
  }

  onEnd(cb: (chatId: string, status: EndStatus) => void): () => void {
    this.ended.add(cb);
    return () => {
      this.ended.delete(cb);
    };
  }

  // ---- leftovers, unread marks, attention ----------------------------------------------------

  hasLeftovers(chatId: string): boolean {
    return (this.leftovers.get(chatId)?.length ?? 0) > 0;
  }

  takeLeftovers(chatId: string): string[] {
    const texts = this.leftovers.get(chatId) ?? [];
    this.leftovers.delete(chatId);
    return texts;
  }

  isUnread(chatId: string): boolean {
    return this.unread.has(chatId);
  }

  markUnread(chatId: string): void {
    this.changeUnread((marks) => marks.add(chatId));
    this.signal();
  }

  setViewing(chatId: string | null): void {
    this.viewing = chatId;
    if (chatId !== null && (this.unread.has(chatId) || loadUnread().has(chatId))) {
      this.changeUnread((marks) => marks.delete(chatId));
      this.signal();
    }
  }

  /**
   * Changes the stored marks as they are now, not this page's copy of them: the other window's
   * page writes them too, and its newer marks must survive this page's change.
   */
  private changeUnread(change: (marks: Set<string>) => void): void {
    const marks = loadUnread();
    change(marks);
    this.unread = marks;
    writeJson(STORAGE_KEYS.unread, [...marks]);
  }

  takeAttention(): string | null {
    const a = this.attention;
    this.attention = null;
    return a && Date.now() - a.at < ATTENTION_MS ? a.chatId : null;
  }

  notify(chatId: string, title: string, body: string): void {
    if (!getSettings().notifications || !isMainPage()) return;
    this.attention = { chatId, at: Date.now() };
    void appApi.notify(title, body, chatId);
  }

  setOutside(chatId: string, on: boolean): void {
    const had = this.outside.has(chatId);
    if (on === had) return;
    if (on) this.outside.add(chatId);
    else this.outside.delete(chatId);
    this.signal();
  }
}

let store: RunStore | null = null;

/** The page's one agent-run store. */
export function runStore(): RunStore {
  if (!store) store = new RunStore();
  return store;
}
