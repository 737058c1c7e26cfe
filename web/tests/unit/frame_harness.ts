import { act, createElement, useEffect, useImperativeHandle } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { vi } from "vitest";
import { fresh } from "./fresh";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";

// The window frame over the mock, with a stand-in chat view that records what the frame asks of it
// and can report its side pane, so that these tests see the frame alone. Time is fake throughout.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

export interface StandIn {
  /** Handle calls, as "find", "ask:text", "openFile:/p" … */
  calls: string[];
  /** The props of the chat view on screen. */
  props: Record<string, any> | null;
  /** Every mount of a chat view: its chat id (null for a new chat) and folder. */
  mounts: { chat: string | null; folder?: string }[];
}

// Kept on the global object: the module registry is reset for every test, the stand-in's record is not.
const g = globalThis as { __frameStandIn?: StandIn };
export const standIn: StandIn = (g.__frameStandIn ??= { calls: [], props: null, mounts: [] });

/** The chat view module's stand-in; the test file hands it to `vi.mock`. */
export function chatViewStandIn() {
  function ChatView(props: Record<string, any>) {
    const rec = (name: string) => (arg?: string) => void standIn.calls.push(arg === undefined ? name : `${name}:${arg}`);
    useImperativeHandle(props.ref, () => ({
      find: rec("find"),
      focus: rec("focus"),
      attach: rec("attach"),
      screenshot: rec("screenshot"),
      ask: rec("ask"),
      toggleChanges: rec("toggleChanges"),
      openFile: rec("openFile"),
    }));
    useEffect(() => {
      standIn.mounts.push({ chat: props.chatId, folder: props.folder });
    }, []);
    standIn.props = props;
    return createElement("div", { className: "chat-view-stand-in", "data-chat": props.chatId ?? "" }, props.headerStart);
  }
  return { ChatView, chatViewCommands: { current: null } };
}

let root: Root | null = null;

export function unmount(): void {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
  vi.useRealTimers();
  vi.setSystemTime(TODAY);
}

export interface FrameOptions {
  settings?: Record<string, unknown>;
  scenario?: Scenario;
  chats?: { id: string; title?: string; cwd?: string; updatedAt?: number }[];
  width?: number;
}

// The day every unit test sees (set up for the whole run); fake timers start from it again.
const TODAY = new Date(2026, 5, 1, 12, 0, 0);

export async function mountFrame(opts: FrameOptions = {}) {
  vi.useRealTimers();
  vi.useFakeTimers({ now: TODAY });
  standIn.calls.length = 0;
  standIn.props = null;
  standIn.mounts.length = 0;
  const f = await fresh();
  const { defaultScenario } = await import("../../src/bridge/mock/default_scenario");
  const scenarios = await import("../../src/bridge/mock/scenarios");
  const patches: Record<string, unknown>[] = [];
  let stored: Record<string, unknown> = { ...(opts.settings ?? {}) };
  f.mock.setScenario({
    ...defaultScenario,
    ...scenarios.namedScenarios(["chats", "fs_find", "editors", "pick_folder"]),
    settings_get: () => ({ ...stored }),
    settings_set: (a: { patch: Record<string, unknown> }) => {
      patches.push(a.patch);
      stored = { ...stored, ...a.patch };
      return stored;
    },
    ...(opts.scenario ?? {}),
  });
  scenarios.scenarioHooks.chats.clear();
  scenarios.scenarioHooks.editors.clear();
  scenarios.scenarioHooks.pick_folder.answer("/home/user/projects/kavra");
  for (const c of opts.chats ?? []) scenarios.scenarioHooks.chats.put({ updatedAt: 1, title: "", ...c, messages: [] });
  setWidth(opts.width ?? 1280, false);
  await f.settings.loadSettings();
  const frame = await import("../../src/frame/frame");
  const runs = await import("../../src/chat/run_store");
  const { Toaster } = await import("../../src/ui/toast");
  const host = document.createElement("div");
  document.body.replaceChildren(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(frame.Frame), createElement(Toaster)));
  });
  const settle = async (ms = 20) => {
    for (let i = 0; i < 5; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(ms / 5)));
  };
  await settle();

  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  const press = async (code: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean } = {}, target: EventTarget = document.body) => {
    const e = new KeyboardEvent("keydown", { code, key: code, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt, bubbles: true, cancelable: true });
    await act(async () => void target.dispatchEvent(e));
    await settle();
    return e;
  };
  const run = async (name: string, path?: string) => {
    await act(async () => frame.runUiCommand({ name, path }));
    await settle();
  };
  const open = async (path: string) => {
    await act(async () => frame.openPath(path));
    await settle();
  };
  const resize = async (width: number) => {
    await act(async () => setWidth(width, true));
    await settle();
  };
  const shown = () => standIn.props?.chatId ?? null;
  const settingsRequest = () => {
    const el = document.querySelector<HTMLElement>(".settings-request");
    return el ? { section: el.dataset.section, adding: el.dataset.adding === "true" } : null;
  };
  const text = () => document.body.textContent ?? "";
  const centreInput = () => document.querySelector<HTMLInputElement>('[aria-label="Действие, чат или файл проекта"]');
  const type = async (value: string) => {
    const input = centreInput()!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
  };
  const keyIn = async (key: string, shift = false) => {
    await act(async () => void centreInput()!.dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey: shift, bubbles: true, cancelable: true })));
    await settle();
  };
  const items = () =>
    [...document.querySelectorAll<HTMLElement>(".centre-item")].map((el) => el.querySelector(".centre-title")?.textContent ?? "");
  const sections = () => [...document.querySelectorAll(".centre-section")].map((el) => el.textContent);
  return { ...f, frame, runs, patches, settle, calls, press, run, open, resize, shown, settingsRequest, text, centreInput, type, keyIn, items, sections, hooks: scenarios.scenarioHooks };
}

function setWidth(width: number, fire: boolean): void {
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
  if (fire) window.dispatchEvent(new Event("resize"));
}
