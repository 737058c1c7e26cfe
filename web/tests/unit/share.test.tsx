import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { settle } from "./settle";
import type { LocalChat, LocalMessage } from "../../src/chat/types";
import { hideHome, NOTHING_TO_SHARE, shareBody } from "../../src/chatview/share";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

const label = (id: string) => (id === "qwen" ? "Qwen 3.8" : id);
const msg = (id: string, role: "user" | "assistant", over: Partial<LocalMessage> = {}): LocalMessage => ({
  id,
  role,
  content: id,
  status: "done",
  attachments: [],
  createdAt: 10,
  ...over,
});
const chatOf = (messages: LocalMessage[], over: Partial<LocalChat> = {}): LocalChat => ({
  id: "c/1",
  title: "Отчёт",
  providerId: "kavra",
  model: "qwen",
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages,
  ...over,
});

describe("the shared copy", () => {
  it("hides the home folder in every text, blocks included; a home of / changes nothing", () => {
    const chat = chatOf([
      msg("u", "user", { content: "смотри /home/me/a.txt и /home/me/b", attachments: [{ path: "/x", name: "a.txt", mime: "", size: 1 }] }),
      msg("a", "assistant", {
        model: "qwen",
        blocks: [
          { type: "tool_use", id: "r", name: "Read", input: { file_path: "/home/me/a.txt" } },
          { type: "thinking", thinking: "в /home/me тайное" },
        ],
      }),
    ]);
    const body = shareBody(chat, label, "/home/me/");
    expect(body.messages.map((m) => m.content)).toEqual(["смотри ~/a.txt и ~/b\n\n*Файлы: a.txt*", "*Прочитан `~/a.txt`*"]);
    expect(body).toMatchObject({ title: "Отчёт", model: "Qwen 3.8" });
    expect(body.messages[1]).toMatchObject({ role: "assistant", model: "Qwen 3.8", created_at: 10 });
    expect(shareBody(chat, label, "/").messages[0].content).toContain("/home/me/a.txt");
    expect(hideHome("/home/me", "")).toBe("/home/me");
  });

  it("leaves out blank questions and unfinished answers, and fails when nothing is left", () => {
    const failed = chatOf([msg("u", "user", { content: "  " }), msg("a", "assistant", { status: "error", error: "сеть" })]);
    expect(() => shareBody(failed, label, "/home/me")).toThrow(NOTHING_TO_SHARE);
    const mixed = chatOf([msg("u", "user"), msg("s", "assistant", { status: "streaming" }), msg("t", "assistant", { status: "stopped", content: "часть" })], {
      model: "",
    });
    expect(shareBody(mixed, label, "").messages.map((m) => m.content)).toEqual(["u", "часть"]);
    expect(shareBody(mixed, label, "").model).toBe("");
  });
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
});
beforeEach(() => localStorage.clear());

async function openDialog(opts: { signedIn: boolean; share?: unknown; chat?: LocalChat; home?: string }) {
  const f = await fresh();
  const { defaultScenario } = await import("../../src/bridge/mock/default_scenario");
  const { namedScenarios, scenarioHooks } = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({ ...defaultScenario, ...namedScenarios(["chats", "shares"]), auth_status: { value: { signedIn: opts.signedIn, user: opts.signedIn ? { id: 1 } : null } } });
  f.mock.home = opts.home ?? "/home/me";
  scenarioHooks.shares.clear();
  if (opts.share) scenarioHooks.shares.put("c/1", opts.share as never);
  scenarioHooks.chats.put((opts.chat ?? chatOf([msg("u", "user", { content: "путь /home/me/x" }), msg("a", "assistant", { model: "qwen", content: "ок" })])) as never);
  f.site.setSiteBase("https://kavra.example/");
  await f.auth.initAuth();
  const { ShareDialog } = await import("../../src/chatview/share_dialog");
  const { Toaster } = await import("../../src/ui/toast");
  const writes: string[] = [];
  Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
  const host = document.createElement("div");
  document.body.replaceChildren(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      createElement(
        QueryClientProvider,
        { client: f.query.queryClient },
        createElement(ShareDialog, { chatId: "c/1", open: true, onClose: () => {}, label }),
        createElement(Toaster),
      ),
    );
  });
  const text = () => document.body.textContent ?? "";
  const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
  const apiCalls = () => f.mock.calls.filter((c) => c.cmd === "api").map((c) => c.args as { method: string; path: string; body: unknown });
  return { ...f, text, button, settle, apiCalls, writes, hooks: scenarioHooks };
}

describe("the share dialog", () => {
  it("signed out, names the site's host and only offers to close", async () => {
    const d = await openDialog({ signedIn: false });
    await d.settle(() => expect(d.text()).toContain("Ссылки на чаты хранятся на kavra.example — войдите в Кавра (внизу слева), чтобы поделиться этим чатом."));
    expect(d.button("Закрыть")).toBeTruthy();
    expect(d.apiCalls()).toEqual([]);
  });

  it("creates a link with the home folder hidden, copies it, and withdraws it", async () => {
    const d = await openDialog({ signedIn: true });
    await d.settle(() => expect(d.button("Создать ссылку")).toBeTruthy());
    await act(async () => d.button("Создать ссылку").click());
    await d.settle(() => expect(d.button("Копировать")).toBeTruthy());
    const calls = d.apiCalls();
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["GET /api/app/shares/c%2F1", "POST /api/app/shares/c%2F1"]);
    expect(JSON.stringify(calls[1].body)).toContain("путь ~/x");
    expect(JSON.stringify(calls[1].body)).not.toContain("/home/me");
    expect(d.writes).toEqual(["https://kavra.example/s/c%2F1"]);
    expect(d.text()).toContain("Снимок от");

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => d.button("Копировать").click());
    expect(d.button("Скопировано")).toBeTruthy();
    expect(d.writes).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(1499));
    expect(d.button("Скопировано")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(d.button("Копировать")).toBeTruthy();
    vi.useRealTimers();

    await act(async () => d.button("Закрыть доступ").click());
    await d.settle(() => expect(d.text()).toContain("Доступ по ссылке закрыт"));
    expect(d.apiCalls().at(-1)).toMatchObject({ method: "DELETE", path: "/api/app/shares/c%2F1" });
    expect(d.button("Создать ссылку")).toBeTruthy();
  });

  it("shows why a chat with nothing to show cannot be shared", async () => {
    const d = await openDialog({ signedIn: true, chat: chatOf([msg("u", "user", { content: "" }), msg("a", "assistant", { status: "error", error: "сеть" })]) });
    await d.settle(() => expect(d.button("Создать ссылку")).toBeTruthy());
    await act(async () => d.button("Создать ссылку").click());
    await d.settle(() => expect(d.text()).toContain("В чате пока нечего показать"));
    expect(d.apiCalls().map((c) => c.method)).toEqual(["GET"]);
  });
});
