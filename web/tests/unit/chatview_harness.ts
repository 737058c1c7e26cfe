import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { expect } from "vitest";
import { fresh } from "./fresh";
import { settle } from "./settle";
import type { LocalChat, LocalMessage } from "../../src/chat/types";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";

// The chat view mounted over the mock's chat store, catalogue and a hand-driven agent: a run starts
// when asked and ends only when the test says so.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

export const MODEL = "qwen3.8-max";

export const msg = (id: string, role: "user" | "assistant", over: Partial<LocalMessage> = {}): LocalMessage => ({
  id,
  role,
  content: id,
  status: "done",
  model: role === "assistant" ? MODEL : undefined,
  attachments: [],
  createdAt: 1,
  ...over,
});

export const chatOf = (messages: LocalMessage[], over: Partial<LocalChat> = {}): LocalChat => ({
  id: "c1",
  title: "Отчёт",
  providerId: "kavra",
  model: MODEL,
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages,
  ...over,
});

/** A chat whose last answer is streaming. */
export const streamingChat = (over: Partial<LocalChat> = {}) =>
  chatOf([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user"), msg("a2", "assistant", { status: "streaming", content: "" })], over);

let root: Root | null = null;

export function unmount(): void {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
}

export interface MountOptions {
  chat?: LocalChat | null;
  /** The message id of a live run of the chat. */
  live?: string;
  settings?: Record<string, unknown>;
  scenario?: Scenario;
  windowHeight?: number;
}

export async function mount(opts: MountOptions = {}) {
  const f = await fresh();
  const { defaultScenario } = await import("../../src/bridge/mock/default_scenario");
  const scenarios = await import("../../src/bridge/mock/scenarios");
  const started: Record<string, unknown>[] = [];
  const liveRuns = new Map<string, string>();
  const hooks = scenarios.scenarioHooks;
  const end = async (chatId: string, status: string, notes: string[] = [], error: string | null = null) => {
    const msgId = liveRuns.get(chatId);
    if (!msgId) throw new Error("no live run");
    liveRuns.delete(chatId);
    const chat = hooks.chats.get(chatId);
    if (chat) hooks.chats.change(chatId, { messages: chat.messages.map((m) => (m.id === msgId ? { ...m, status, error } : m)) });
    await f.mock.emit("agent", { type: "end", chatId, msgId, status, error, notes });
  };
  f.mock.setScenario({
    ...defaultScenario,
    ...scenarios.namedScenarios(["catalogue", "chats", "chat_title", "git", "shares"]),
    settings_get: { value: opts.settings ?? {} },
    settings_set: (a: { patch: Record<string, unknown> }) => a.patch,
    agent_runs: { value: [] },
    agent_start: async (args: { chatId: string; msgId: string }, mock) => {
      started.push(JSON.parse(JSON.stringify(args)));
      liveRuns.set(args.chatId, args.msgId);
      await mock.emit("agent", { type: "start", chatId: args.chatId, msgId: args.msgId });
      return null;
    },
    agent_stop: async (args: { chatId: string }) => {
      if (liveRuns.has(args.chatId)) void end(args.chatId, "stopped");
      return null;
    },
    agent_steer: { value: null },
    agent_set_mode: { value: null },
    agent_undo: { value: null },
    save_text: { value: "/home/me/Отчёт.md" },
    hooks_project: { value: { files: [], hooks: [], trusted: true, changed: false } },
    mcp_project: { value: { servers: [], trusted: true, changed: false, file: null } },
    hooks_trust: { value: null },
    mcp_trust: { value: null },
    ...(opts.scenario ?? {}),
  });
  hooks.chats.clear();
  if (opts.chat) hooks.chats.put(opts.chat as never);
  Object.defineProperty(window, "innerHeight", { value: opts.windowHeight ?? 900, configurable: true });
  await f.settings.loadSettings();
  await f.auth.initAuth();
  f.site.setSiteBase("https://kavra.example");
  (await import("../../src/lib/paths")).setHomeDir(f.mock.home);
  const runs = await import("../../src/chat/run_store");
  const send = await import("../../src/chat/send");
  await runs.runStore().init();
  if (opts.live && opts.chat) {
    runs.runStore().prepare(opts.chat.id, opts.live, MODEL);
    liveRuns.set(opts.chat.id, opts.live);
  }
  const view = await import("../../src/chatview/chat_view");
  const queue = await import("../../src/chatview/queue");
  const { Toaster } = await import("../../src/ui/toast");
  const created: string[] = [];
  const deleted: string[] = [];
  const newChats: (string | undefined)[] = [];
  const handle: { current: import("../../src/chatview/chat_view").ChatViewHandle | null } = { current: null };
  const paneOpen: boolean[] = [];
  const frameAsks: string[] = [];
  const host = document.createElement("div");
  document.body.replaceChildren(host);
  root = createRoot(host);
  const render = async (chatId: string | null) =>
    act(async () => {
      root!.render(
        createElement(
          QueryClientProvider,
          { client: f.query.queryClient },
          createElement(view.ChatView, {
            chatId,
            onCreated: (id: string) => void created.push(id),
            onDeleted: (id: string) => void deleted.push(id),
            onNewChat: (folder?: string) => void newChats.push(folder),
            onPaneChange: (open: boolean) => void paneOpen.push(open),
            onCommandCentre: () => void frameAsks.push("command-centre"),
            onTerminal: () => void frameAsks.push("terminal"),
            ref: (h: import("../../src/chatview/chat_view").ChatViewHandle | null) => {
              handle.current = h;
            },
          }),
          createElement(Toaster),
        ),
      );
    });
  await render(opts.chat?.id ?? null);

  const text = () => document.body.textContent ?? "";
  const buttons = (name: string) =>
    [...document.querySelectorAll("button")].filter(
      (b) => b.textContent?.trim() === name || b.title === name || b.getAttribute("aria-label") === name,
    ) as HTMLButtonElement[];
  const button = (name: string) => buttons(name)[0];
  const click = async (el: HTMLElement) => act(async () => el.click());
  const box = () => document.querySelector('textarea[aria-label="Вопрос"]') as HTMLTextAreaElement;
  const type = async (value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(box(), value);
      box().dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const submit = async (value: string) => {
    await type(value);
    await act(async () => {
      box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
  };
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  const userTexts = (chatId = "c1") => (hooks.chats.get(chatId)?.messages ?? []).filter((m) => m.role === "user").map((m) => m.content);
  const queued = (chatId = "c1") => queue.followUps.items(chatId).map((i) => i.text);
  // The view is ready once the catalogue gave the chat its model.
  if (opts.chat) await settle(() => expect(document.querySelector(`[data-id]`)).not.toBeNull());
  await settle(() => expect(f.query.queryClient.isFetching()).toBe(0));
  return { ...f, handle, paneOpen, frameAsks, hooks, runs, send, view, queue, started, end, created, deleted, newChats, render, settle, text, button, buttons, click, box, type, submit, calls, userTexts, queued };
}
