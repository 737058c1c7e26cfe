import { afterEach, describe, expect, it } from "vitest";
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import { settle } from "./settle";
import type { Scenario } from "../../src/bridge/mock/mock_bridge";

// The quick card over the mock's chat store and catalogue, with an agent the test drives by hand:
// a run starts when asked and ends only when the test says so.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
});

async function mount({ scenario = {} as Scenario, signedIn = true, early = [] as KeyboardEventInit[] } = {}) {
  const f = await fresh();
  const { defaultScenario } = await import("../../src/bridge/mock/default_scenario");
  const scenarios = await import("../../src/bridge/mock/scenarios");
  const hooks = scenarios.scenarioHooks;
  const live = new Map<string, string>();
  f.mock.setScenario({
    ...defaultScenario,
    ...scenarios.namedScenarios(["catalogue", "chats", "chat_title", "quick"]),
    settings_get: { value: { toggles: { webSearch: true, thinking: true, mode: "plan" } } },
    settings_set: (a: { patch: Record<string, unknown> }) => a.patch,
    agent_runs: { value: [] },
    agent_start: async (args: { chatId: string; msgId: string; model: string }, mock) => {
      live.set(args.chatId, args.msgId);
      // Like the real run, the answer is written into the chat as streaming when the run starts.
      const chat = hooks.chats.get(args.chatId)!;
      const answer = { id: args.msgId, role: "assistant", content: "", status: "streaming", model: args.model, attachments: [], createdAt: 1 };
      hooks.chats.change(args.chatId, { messages: [...chat.messages, answer] });
      await mock.emit("agent", { type: "start", chatId: args.chatId, msgId: args.msgId });
      return null;
    },
    agent_stop: { value: null },
    ...(signedIn ? {} : { auth_status: { value: { signedIn: false, user: null, offline: false } }, providers_list: { value: [] } }),
    ...scenario,
  });
  hooks.chats.clear();
  await f.settings.loadSettings();
  await f.auth.initAuth();
  f.site.setSiteBase("https://kavra.example");
  const { QuickRoot } = await import("../../src/quick/quick_root");
  // Keys typed after the window showed and before the line exists, as the page's entry keeps them.
  const { keepEarlyKeys } = await import("../../src/quick/early_keys");
  keepEarlyKeys(window);
  for (const init of early) window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(QuickRoot)));
  });

  const line = () => document.querySelector('textarea[aria-label="Вопрос"]') as HTMLTextAreaElement;
  const type = async (value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(line(), value);
      line().dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const key = async (init: KeyboardEventInit, target: EventTarget = line()) =>
    act(async () => {
      target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    });
  const ask = async (text: string) => {
    await type(text);
    await key({ key: "Enter" });
  };
  const button = (name: string) =>
    [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name) as
      | HTMLButtonElement
      | undefined;
  const calls = (cmd: string) => f.mock.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);
  const end = async (chatId: string, text: string) => {
    const msgId = live.get(chatId)!;
    live.delete(chatId);
    const chat = hooks.chats.get(chatId)!;
    hooks.chats.change(chatId, { messages: chat.messages.map((m) => (m.id === msgId ? { ...m, status: "done", content: text } : m)) });
    await f.mock.emit("agent", { type: "end", chatId, msgId, status: "done", error: null, notes: [] });
  };
  // Ready once the catalogue has loaded.
  await settle(() => expect(f.query.queryClient.isFetching()).toBe(0));
  return { ...f, hooks, live, settle, line, type, key, ask, button, calls, end };
}

const text = () => document.body.textContent ?? "";

describe("asking", () => {
  it("a question starts a chat in the home folder with web search and thinking off and the mode kept", async () => {
    const q = await mount();
    expect(q.line().placeholder).toBe("Спросите Кавра…");
    await q.ask("  Сколько дней в феврале?  ");
    await q.settle(() => expect(q.live.size).toBe(1));
    const [chatId] = [...q.live.keys()];

    const chat = q.hooks.chats.get(chatId)!;
    expect(chat.cwd).toBeUndefined();
    expect(chat.messages[0]).toMatchObject({ role: "user", content: "Сколько дней в феврале?" });
    const start = q.calls("agent_start")[0];
    expect(start.options).toMatchObject({ webSearch: false, mode: "plan" });
    expect(start.options).toHaveProperty("reasoning", false);
    // Answering: the line is cleared, the placeholder asks to refine, the stop button replaces the ask button.
    await q.settle(() => expect(q.button("Остановить")).toBeDefined());
    expect(q.line().value).toBe("");
    expect(q.line().placeholder).toBe("Уточните вопрос…");
    expect(q.button("Спросить (Enter)")).toBeUndefined();
    expect(document.querySelector(".quick-question")?.textContent).toBe("Сколько дней в феврале?");
    expect(document.querySelector("[data-testid=quick-thinking]")?.textContent).toBe("Думаю…");
  });

  it.each([
    ["Enter", [..."2+2?"].map((key) => ({ key })).concat({ key: "Enter" }), "2+2?", true],
    ["Shift+Enter, then Enter", [{ key: "а" }, { key: "Enter", shiftKey: true }, { key: "б" }, { key: "Enter" }], "а\nб", true],
    ["letters alone", [..."2+2?"].map((key) => ({ key })), "2+2?", false],
    ["Enter on nothing", [{ key: "Enter" }], "", false],
  ])("keys typed before the line exists, ending in %s, arrive as typed", async (_name, early, question, asked) => {
    const q = await mount({ early });
    if (asked) {
      await q.settle(() => expect(q.live.size).toBe(1));
      const [chatId] = [...q.live.keys()];
      expect(q.hooks.chats.get(chatId)!.messages[0]).toMatchObject({ role: "user", content: question });
      await q.settle(() => expect(q.line().value).toBe(""));
    } else {
      await q.settle(() => expect(q.line().value).toBe(question));
      expect(q.calls("agent_start")).toEqual([]);
    }
  });

  it.each([
    ["only spaces", "   ", false],
    ["Shift+Enter", "вопрос", true],
  ])("Enter with %s sends nothing", async (_name, value, shift) => {
    const q = await mount();
    await q.type(value);
    await q.key({ key: "Enter", shiftKey: shift });
    await act(async () => new Promise((r) => setTimeout(r, 30)));
    expect(q.calls("local_chat_save")).toEqual([]);
    expect(q.calls("agent_start")).toEqual([]);
  });

  it("Enter while the answer streams does nothing; the next question after the end stays in the same chat", async () => {
    const q = await mount();
    await q.ask("первый");
    await q.settle(() => expect(q.button("Остановить")).toBeDefined());
    await q.ask("второй, пока идёт ответ");
    await act(async () => new Promise((r) => setTimeout(r, 30)));
    expect(q.calls("agent_start")).toHaveLength(1);
    expect(q.line().value).toBe("второй, пока идёт ответ");

    const chatId = [...q.live.keys()][0];
    await q.end(chatId, "Готово: **28** дней.");
    await q.settle(() => expect(text()).toContain("Готово: 28 дней."));
    await q.key({ key: "Enter" });
    await q.settle(() => expect(q.calls("agent_start")).toHaveLength(2));
    expect(q.calls("agent_start")[1].chatId).toBe(chatId);
    expect(q.hooks.chats.get(chatId)!.messages.filter((m) => m.role === "user").map((m) => m.content)).toEqual(["первый", "второй, пока идёт ответ"]);
  });

  it("«Новый вопрос» clears the card and the next question makes a new chat", async () => {
    const q = await mount();
    await q.ask("первый");
    await q.settle(() => expect(q.live.size).toBe(1));
    const first = [...q.live.keys()][0];
    await q.end(first, "ответ");
    await q.settle(() => expect(q.button("Новый вопрос")).toBeDefined());
    await act(async () => q.button("Новый вопрос")!.click());
    expect(document.querySelector("[data-testid=quick-answer]")).toBeNull();
    expect(q.line().placeholder).toBe("Спросите Кавра…");
    await q.ask("другой");
    await q.settle(() => expect(q.calls("agent_start")).toHaveLength(2));
    expect(q.calls("agent_start")[1].chatId).not.toBe(first);
  });

  it("Ctrl+N does what «Новый вопрос» does and focuses the line", async () => {
    const q = await mount();
    await q.ask("первый");
    await q.settle(() => expect(q.button("Остановить")).toBeDefined());
    await q.type("недописанный");
    (document.activeElement as HTMLElement | null)?.blur();
    await q.key({ key: "n", code: "KeyN", ctrlKey: true }, window);
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(document.querySelector("[data-testid=quick-answer]")).toBeNull();
    expect(q.line().value).toBe("");
    expect(document.activeElement).toBe(q.line());
  });

  it("a failed send shows its text and keeps the question in the line", async () => {
    const q = await mount({ scenario: { local_chat_save: { error: "диск переполнен" } } });
    await q.ask("вопрос");
    await q.settle(() => expect(document.querySelector(".quick-error")?.textContent).toBe("диск переполнен"));
    expect(q.line().value).toBe("вопрос");
  });
});

describe("without a model", () => {
  it("the line says to connect models; asking opens the model settings and sends nothing", async () => {
    const q = await mount({ signedIn: false });
    await q.settle(() => expect(q.line().placeholder).toBe("Подключите модели в настройках «Кавры»"));
    expect(q.button("Подключить")).toBeDefined();
    expect(q.button("Спросить (Enter)")!.disabled).toBe(true);
    await q.ask("вопрос");
    expect(q.calls("open_in_main")).toEqual([{ path: "/settings/models" }]);
    expect(q.calls("local_chat_save")).toEqual([]);
    expect(q.calls("agent_start")).toEqual([]);
  });
});

describe("keys and the main window", () => {
  it("Ctrl+O before the first question does nothing, after it opens the chat; Escape hides the window", async () => {
    const q = await mount();
    await q.key({ key: "o", code: "KeyO", ctrlKey: true }, window);
    expect(q.calls("open_in_main")).toEqual([]);
    await q.ask("вопрос");
    await q.settle(() => expect(q.live.size).toBe(1));
    const chatId = [...q.live.keys()][0];
    await q.key({ key: "o", code: "KeyO", ctrlKey: true }, window);
    expect(q.calls("open_in_main")).toEqual([{ path: `/c/${chatId}` }]);
    await q.key({ key: "Escape" }, window);
    expect(q.calls("quick_hide")).toEqual([{}]);
  });

  it("a run waiting for a decision offers to open the chat in the main window", async () => {
    const q = await mount();
    await q.ask("удали временные файлы");
    await q.settle(() => expect(q.live.size).toBe(1));
    const [[chatId, msgId]] = [...q.live.entries()];
    await q.mock.emit("agent", { type: "ask", chatId, msgId, request: { id: "r1", tool: "Bash", input: { command: "rm -rf tmp" } } });
    await q.settle(() => expect(q.button("Нужно ваше решение — открыть в Кавре")).toBeDefined());
    await act(async () => q.button("Нужно ваше решение — открыть в Кавре")!.click());
    expect(q.calls("open_in_main")).toEqual([{ path: `/c/${chatId}` }]);
  });

  it("the live text streams into the answer; a failed answer shows its error", async () => {
    const q = await mount();
    await q.ask("вопрос");
    await q.settle(() => expect(q.live.size).toBe(1));
    const [[chatId, msgId]] = [...q.live.entries()];
    await q.mock.emit("agent", { type: "delta", chatId, msgId, text: "Частичный ответ" });
    await q.settle(() => expect(document.querySelector("[data-testid=quick-answer]")?.textContent).toContain("Частичный ответ"));
    const chat = q.hooks.chats.get(chatId)!;
    q.hooks.chats.change(chatId, { messages: chat.messages.map((m) => (m.id === msgId ? { ...m, status: "error", error: "", content: "" } : m)) });
    q.live.delete(chatId);
    await q.mock.emit("agent", { type: "end", chatId, msgId, status: "error", error: "", notes: [] });
    await q.settle(() => expect(document.querySelector(".quick-answer [role=alert]")?.textContent).toBe("Ответ не получен"));
    expect(q.button("Скопировать")!.disabled).toBe(true);
  });

  it("quick:shown focuses the line and selects its text", async () => {
    const q = await mount();
    await q.type("прошлый вопрос");
    (document.activeElement as HTMLElement | null)?.blur();
    expect(document.activeElement).not.toBe(q.line());
    await act(async () => q.mock.emit("quick:shown", null));
    expect(document.activeElement).toBe(q.line());
    expect([q.line().selectionStart, q.line().selectionEnd]).toEqual([0, "прошлый вопрос".length]);
  });
});

describe("a late quick:shown", () => {
  // The window's show and the keys typed into it reach the page by different ways, so the show's
  // report can come after the first keys: it must not select them for the next key to replace.
  const rows: { name: string; early: KeyboardEventInit[]; typed: string }[] = [
    { name: "after a letter typed into the line", early: [], typed: "С" },
    { name: "after letters typed before the line existed", early: [{ key: "С" }, { key: "к" }], typed: "" },
  ];
  for (const row of rows) {
    it(row.name + " keeps them, with the caret after them", async () => {
      const q = await mount({ early: row.early });
      if (row.typed !== "") {
        // A new showing: the window lost the focus when it hid and has it again.
        await act(async () => window.dispatchEvent(new Event("blur")));
        await act(async () => window.dispatchEvent(new Event("focus")));
        await q.key({ key: row.typed });
        await q.type(row.typed);
      }
      const before = q.line().value;
      expect(before).not.toBe("");
      await act(async () => q.mock.emit("quick:shown", null));
      expect(document.activeElement).toBe(q.line());
      expect(q.line().value).toBe(before);
      expect([q.line().selectionStart, q.line().selectionEnd]).toEqual([before.length, before.length]);
    });
  }

  it("after the window was hidden and shown again with nothing typed still selects the old question", async () => {
    const q = await mount();
    await q.key({ key: "в" });
    await q.type("в");
    await act(async () => window.dispatchEvent(new Event("blur")));
    await act(async () => q.mock.emit("quick:shown", null));
    expect([q.line().selectionStart, q.line().selectionEnd]).toEqual([0, 1]);
  });
});

describe("what the main page learns", () => {
  it("the chat on screen in the focused window is shared for the main page's notices, and withdrawn on blur and on a new question", async () => {
    const q = await mount();
    const shared = () => localStorage.getItem("kavra-quick-on-screen");
    await act(async () => q.mock.focus(true));
    expect(shared()).toBeNull();
    await q.ask("вопрос");
    await q.settle(() => expect(q.live.size).toBe(1));
    const [chatId] = [...q.live.keys()];
    await q.settle(() => expect(shared()).toBe(chatId));
    await act(async () => q.mock.focus(false));
    expect(shared()).toBeNull();
    await act(async () => q.mock.focus(true));
    expect(shared()).toBe(chatId);
    await q.key({ key: "n", code: "KeyN", ctrlKey: true }, window);
    await q.settle(() => expect(shared()).toBeNull());
  });
});
