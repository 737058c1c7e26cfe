import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { chatOf, MODEL, mount, msg, streamingChat, unmount } from "./chatview_harness";
import { contextUse, costHistory, textHistory } from "../../src/chatview/composer_values";
import { rewindQuestion } from "../../src/chatview/chat_view";

beforeEach(() => localStorage.clear());
afterEach(() => {
  unmount();
  vi.restoreAllMocks();
});

const titles = (id: string) =>
  [...document.querySelectorAll(`[data-id="${id}"] button`)].map((b) => (b as HTMLButtonElement).title || b.textContent?.trim() || "").filter(Boolean);
const has = (id: string, prefix: string) => titles(id).some((t) => t.startsWith(prefix));

describe("which message actions are offered", () => {
  it("an idle chat: edit and rewind on questions, retry only on the last answer, no rewind on the last message", async () => {
    await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user"), msg("a2", "assistant")]) });
    const rows = [
      { id: "u1", prefix: "Изменить и спросить заново", want: true },
      { id: "u1", prefix: "Откатить к этому вопросу", want: true },
      { id: "a1", prefix: "Ответить заново", want: false },
      { id: "a1", prefix: "Откатить к этому ответу", want: true },
      { id: "a1", prefix: "Ветка: новый чат с этого места", want: true },
      { id: "a2", prefix: "Ответить заново", want: true },
      { id: "a2", prefix: "Откатить к этому ответу", want: false },
    ];
    for (const row of rows) expect([row.id, row.prefix, has(row.id, row.prefix)]).toEqual([row.id, row.prefix, row.want]);
  });

  it("while an answer streams nothing that changes the chat is offered", async () => {
    await mount({ chat: streamingChat(), live: "a2" });
    expect(has("u1", "Изменить и спросить заново")).toBe(false);
    expect(has("u1", "Откатить к этому вопросу")).toBe(false);
    expect(has("a1", "Откатить к этому ответу")).toBe(false);
    expect(has("a1", "Ветка: новый чат с этого места")).toBe(true);
  });

  it("resume on a stopped last answer sends the continue text", async () => {
    const v = await mount({
      chat: chatOf([msg("u1", "user"), msg("a1", "assistant", { status: "stopped", blocks: [{ type: "text", text: "часть" }] })]),
    });
    await v.click(v.button("Продолжить"));
    await v.settle(() => expect(v.userTexts()).toEqual(["u1", "Продолжай с того места, где остановился."]));
    expect(v.started[0]).toMatchObject({ chatId: "c1", model: MODEL });
  });

  it("/clear opens a new chat in the same project folder", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant")], { cwd: "/home/me/proj" }) });
    await v.submit("/clear");
    await v.settle(() => expect(v.newChats).toEqual(["/home/me/proj"]));
    expect(v.started).toEqual([]);
  });

  it("fork opens the new chat", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user"), msg("a2", "assistant")]) });
    await v.click(document.querySelector('[data-id="a1"] button[title="Ветка: новый чат с этого места"]') as HTMLButtonElement);
    await v.settle(() => expect(v.created).toHaveLength(1));
    const copy = v.hooks.chats.get(v.created[0])!;
    expect(copy.title).toBe("↳ Отчёт");
    expect(copy.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
  });
});

describe("the header", () => {
  it("drags the window from its empty parts only", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")]) });
    const press = (el: Element) => act(async () => void el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    await press(v.button("Действия с чатом"));
    expect(v.mock.windowCalls.map((c) => c.method)).toEqual([]);
    await press(document.querySelector(".chat-header")!);
    expect(v.mock.windowCalls.map((c) => c.method)).toEqual(["startDragging"]);
  });
});

describe("rename and pin", () => {
  it("renames on Enter, cancels on Escape, and pins", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")]) });
    const field = () => document.querySelector('input[aria-label="Название чата"]') as HTMLInputElement;
    const rename = async (text: string, key: string) => {
      await v.click(v.button("Действия с чатом"));
      await v.click(v.button("Переименовать"));
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      await act(async () => {
        setter.call(field(), text);
        field().dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => void field().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
    };
    await rename("Не то", "Escape");
    expect(field()).toBeNull();
    expect(v.calls("local_chat_save")).toEqual([]);
    await rename("  Итоги  ", "Enter");
    await v.settle(() => expect(v.hooks.chats.get("c1")!.title).toBe("Итоги"));
    await v.click(v.button("Действия с чатом"));
    await v.click(v.button("Закрепить"));
    await v.settle(() => expect(v.hooks.chats.get("c1")!.pinned).toBe(true));
  });
});

describe("values given to the composer", () => {
  const answer = (usage: Record<string, number> | undefined, model = MODEL) => msg("a", "assistant", { model, usage });

  it("context: the live run's, else the last answer's, else 0", () => {
    const messages = [answer({ input: 10, output: 1, context: 900 }), msg("u", "user")];
    expect(contextUse(messages, undefined)).toBe(900);
    expect(contextUse(messages, { context: 1200 } as never)).toBe(1200);
    expect(contextUse([msg("u", "user")], undefined)).toBe(0);
  });

  it("cost history over the last five answers of the model with input", () => {
    const messages = [
      answer({ input: 999, output: 999, context: 1 }),
      answer({ input: 4000, output: 300, context: 1000 }),
      answer({ input: 1000, output: 100, context: 1000 }),
      answer({ input: 0, output: 50, context: 1000 }),
      answer({ input: 500, output: 60, context: 0 }),
      answer({ input: 2600, output: 90, context: 1000 }),
      answer({ input: 100, output: 10, context: 1000 }, "other"),
      answer({ input: 1000, output: 40, context: 1000 }),
    ];
    // Calls per answer: 999 → 999, 4, 1, (no input), 1 (no context), 3, (other model), 1 — the last five with input are 4, 1, 1, 3, 1.
    expect(costHistory(messages, MODEL)).toEqual({ calls: 2, output: Math.round((75 + 100 + 60 + 30 + 40) / 5), context: 0, cached: 0 });
    expect(costHistory(messages, "none")).toBeNull();
  });

  it("text history leaves out blank questions and compactions", () => {
    expect(textHistory([msg("1", "user", { content: "а" }), msg("2", "user", { content: "  " }), msg("3", "user", { content: "/compact кратко" }), msg("4", "assistant"), msg("5", "user", { content: "б" })])).toEqual(["а", "б"]);
  });

  it.each([
    { role: "assistant" as const, steps: 0, want: "Откатить к этому ответу?\n\nВсё после него уйдёт из чата." },
    { role: "assistant" as const, steps: 1, want: "Откатить к этому ответу?\n\nВсё после него уйдёт из чата, а 1 правка файлов, сделанные агентом после него, отменятся." },
    { role: "user" as const, steps: 5, want: "Откатить к этому вопросу?\n\nОн и всё после него уйдут из чата, а 5 правок файлов, сделанные агентом после вопроса, отменятся. Текст вопроса вернётся в поле ввода." },
  ])("rewind question: $role with $steps changes", ({ role, steps, want }) => expect(rewindQuestion(role, steps)).toBe(want));
});

describe("file links in answers", () => {
  it.each([
    { name: "a program is only shown in its folder", answer: { value: { action: "revealed", path: "/p/run.sh" } }, want: "Это программа или скрипт — показал в папке, запускать по ссылке не стал" },
    { name: "a refusal is told", answer: { error: "файл вне папки проекта" }, want: "Не удалось открыть: файл вне папки проекта" },
  ])("$name", async ({ answer, want }) => {
    const v = await mount({
      chat: chatOf([msg("u1", "user"), msg("a1", "assistant", { content: "Смотрите [скрипт](run.sh)." })], { cwd: "/p" }),
      scenario: { open_link: answer as never },
    });
    await v.click(document.querySelector('[data-id="a1"] a') as HTMLAnchorElement);
    await v.settle(() => expect(v.text()).toContain(want));
    expect(v.calls("open_link")).toEqual([{ href: "run.sh", cwd: "/p" }]);
  });
});
