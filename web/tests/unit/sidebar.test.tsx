import { afterEach, describe, expect, it, vi } from "vitest";
import { act, createElement, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { notifyManager, QueryClientProvider } from "@tanstack/react-query";
import { fresh } from "./fresh";
import type { LocalChat } from "../../src/chat/types";
import type { SidebarHandle } from "../../src/sidebar/sidebar";
import { answerConfirm } from "./confirm_dom";

// The sidebar's chat list in jsdom: views, groups, marks, rows and their menus, search, width.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
notifyManager.setNotifyFunction((fn) => act(fn));

const NOW = Math.floor(new Date(2026, 5, 1, 12).getTime() / 1000);
const DAY = 86_400;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  localStorage.clear();
  vi.useRealTimers();
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
  vi.restoreAllMocks();
});

function chat(id: string, fields: Partial<LocalChat> = {}): LocalChat {
  return { id, title: `Чат ${id}`, providerId: "kavra", model: "m", pinned: false, createdAt: NOW, updatedAt: NOW, messages: [], ...fields };
}

const tick = () => act(async () => (vi.isFakeTimers() ? vi.advanceTimersByTimeAsync(0) : new Promise((r) => setTimeout(r, 0))));
async function settle() {
  for (let i = 0; i < 6; i++) await tick();
}

interface MountOptions {
  chats?: LocalChat[];
  settings?: Record<string, unknown>;
  runs?: unknown[];
  current?: string | null;
  scenario?: Record<string, unknown>;
}

async function mount({ chats = [], settings = {}, runs = [], current = null, scenario = {} }: MountOptions = {}) {
  const f = await fresh();
  const stored = new Map(chats.map((c) => [c.id, c]));
  f.mock.setScenario({
    settings_get: { value: settings },
    settings_set: (a: { patch: Record<string, unknown> }) => a.patch,
    auth_status: { value: { signedIn: false, user: null, offline: false } },
    agent_runs: { value: runs },
    update_status: { value: null },
    local_chats_list: (a: { q: string | null }) =>
      [...stored.values()].filter((c) => !a.q || c.title.toLowerCase().includes(a.q.toLowerCase())),
    local_chat_get: (a: { id: string }) => stored.get(a.id) ?? Promise.reject("чат не найден"),
    local_chat_save: (a: { chat: LocalChat }) => {
      stored.set(a.chat.id, a.chat);
      return null;
    },
    local_chat_delete: (a: { id: string }) => {
      stored.delete(a.id);
      return null;
    },
    ...(scenario as object),
  } as never);
  await f.settings.loadSettings();
  await f.auth.initAuth();
  const { runStore } = await import("../../src/chat/run_store");
  await runStore().init();
  const toasts = await import("../../src/ui/toast");
  const { Sidebar } = await import("../../src/sidebar/sidebar");
  const props = { currentChatId: current, onOpen: vi.fn(), onToggle: vi.fn(), onOpenSettings: vi.fn(), openRemoteFolder: vi.fn(async () => null) };
  const ref = createRef<SidebarHandle>();
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => {
    root!.render(createElement(QueryClientProvider, { client: f.query.queryClient }, createElement(Sidebar, { ...props, ref })));
  });
  await settle();
  return { ...f, props, ref, stored, runStore: runStore(), toasts };
}

const q = (sel: string) => document.querySelector<HTMLElement>(sel);
const all = (sel: string, within: ParentNode = document) => [...within.querySelectorAll<HTMLElement>(sel)];
const titles = (within: ParentNode = document) => all(".chat-row-title", within).map((e) => e.textContent);
const sections = () => all(".list-section[data-section]").map((e) => e.dataset.section);
const byText = (sel: string, text: string) => all(sel).find((e) => e.textContent === text) ?? null;
const row = (id: string) => q(`li[data-chat-id="${id}"]`)!;
const click = (el: Element | null) => act(async () => void (el as HTMLElement).click());

async function openRowMenu(id: string) {
  await click(row(id).querySelector("button[aria-label='Действия с чатом']"));
}

describe("list views", () => {
  it("a project block lists five chats, then «Ещё 2», which turns into «Свернуть»", async () => {
    const chats = Array.from({ length: 7 }, (_, i) => chat(`k${i}`, { cwd: "/home/user/kavra", updatedAt: NOW - i }));
    await mount({ chats });
    const block = q(".project-block")!;
    expect(titles(block)).toEqual(["Чат k0", "Чат k1", "Чат k2", "Чат k3", "Чат k4"]);
    await click(byText(".more-button", "Ещё 2"));
    expect(titles(block)).toHaveLength(7);
    expect(q(".more-button")!.textContent).toBe("Свернуть");
  });

  it("absent and empty folders form one home block; blocks are ordered by their newest chat", async () => {
    await mount({
      chats: [
        chat("a", { cwd: "/p/old", updatedAt: NOW - 5 * DAY }),
        chat("b", { updatedAt: NOW - 1 * DAY }),
        chat("c", { cwd: "", updatedAt: NOW - 3 * DAY }),
        chat("d", { cwd: "/p/old", updatedAt: NOW - 40 * DAY }),
        chat("e", { cwd: "ssh://u@h/srv/app", updatedAt: NOW }),
      ],
    });
    const blocks = all(".project-block").map((b) => [b.querySelector(".block-header")!.textContent, titles(b)]);
    expect(blocks).toEqual([
      ["app", ["Чат e"]],
      ["Домашняя папка", ["Чат b", "Чат c"]],
      ["old", ["Чат a", "Чат d"]],
    ]);
    expect(all(".project-block").map((b) => b.dataset.kind)).toEqual(["ssh", "home", "local"]);
  });

  it("pinned chats come first in their own section; archived chats sit only behind «Архив · N»", async () => {
    await mount({
      chats: [chat("p", { pinned: true, cwd: "/p/x" }), chat("x", { cwd: "/p/x" }), chat("z", { archived: true, title: "Старое" })],
    });
    expect(sections()).toEqual(["Закреплённые", "Проекты"]);
    expect(titles()).toEqual(["Чат p", "Чат x"]);
    await click(byText(".archive-button", "Архив · 1"));
    expect(titles()).toEqual(["Чат p", "Чат x", "Старое"]);
  });

  it("the time view cuts consecutive chats by day", async () => {
    await mount({
      settings: { sidebarView: "time" },
      chats: [chat("p", { pinned: true, updatedAt: NOW - 90 * DAY }), chat("t", {}), chat("y", { updatedAt: NOW - DAY }), chat("w", { updatedAt: NOW - 3 * DAY })],
    });
    expect(sections()).toEqual(["Закреплённые", "Сегодня", "Вчера", "Последние 7 дней"]);
  });

  it("a search shows day sections even in the projects view, without the archive and the tools, 200 ms after typing", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12), toFake: ["setTimeout", "clearTimeout", "Date"] });
    const t = await mount({
      chats: [chat("a", { title: "Отчёт", cwd: "/p/x" }), chat("b", { title: "Отчёт старый", updatedAt: NOW - 2 * DAY }), chat("z", { title: "Отчёт архив", archived: true })],
    });
    expect(q("button[aria-label='Вид списка']")).not.toBeNull();
    await act(async () => t.ref.current!.focusSearch());
    const field = q("input[aria-label='Поиск по чатам']") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field, "отчёт");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => vi.advanceTimersByTimeAsync(199));
    expect(t.mock.calls.filter((c) => c.cmd === "local_chats_list").map((c) => (c.args as { q: unknown }).q)).toEqual([null]);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    await settle();
    expect(sections()).toEqual(["Сегодня", "Последние 7 дней"]);
    expect(q(".archive-button")).toBeNull();
    expect(q("button[aria-label='Вид списка']")).toBeNull();
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(t.props.onOpen).toHaveBeenLastCalledWith("a");
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await settle();
    expect(q("input[aria-label='Поиск по чатам']")).toBeNull();
    expect(sections()).toEqual(["Проекты"]);
  });

  it("while a search's answer is on its way, the list stays as it was laid out, then turns into the found days", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12), toFake: ["setTimeout", "clearTimeout", "Date"] });
    const list = [chat("a", { title: "Отчёт", cwd: "/p/x" }), chat("b", { title: "План", cwd: "/p/x", updatedAt: NOW - 2 * DAY })];
    let answer: (chats: LocalChat[]) => void = () => {};
    const t = await mount({
      chats: list,
      scenario: {
        local_chats_list: (a: { q: string | null }) => (a.q ? new Promise<LocalChat[]>((resolve) => (answer = resolve)) : list),
      },
    });
    await act(async () => t.ref.current!.focusSearch());
    const field = q("input[aria-label='Поиск по чатам']") as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      set.call(field, "отчёт");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => vi.advanceTimersByTimeAsync(200));
    await settle();
    expect(sections()).toEqual(["Проекты"]);
    expect(titles()).toEqual(["Отчёт", "План"]);
    expect(q("button[aria-label='Вид списка']")).not.toBeNull();
    await act(async () => answer([list[0]]));
    await settle();
    expect(sections()).toEqual(["Сегодня"]);
    expect(titles()).toEqual(["Отчёт"]);
  });

  it.each([
    ["no chat", [], "Здесь появятся ваши чаты. Начните новый — он сохранится на этом компьютере."],
    ["only archived chats", [chat("z", { archived: true })], "Здесь появятся ваши чаты. Начните новый — он сохранится на этом компьютере."],
  ])("with %s the list says so", async (_name, chats, text) => {
    await mount({ chats });
    expect(q(".list-state")!.textContent).toBe(text);
  });

  it("a failed list read shows the back end's text in the list, and the rest of the panel still works", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 5, 1, 12), toFake: ["setTimeout", "clearTimeout", "Date"] });
    const t = await mount({ scenario: { local_chats_list: { error: "нет доступа к папке чатов" } } });
    // The query cache asks once more before it gives up.
    await act(async () => vi.advanceTimersByTimeAsync(1500));
    await settle();
    expect(q(".list-state")!.textContent).toBe("Не удалось прочитать чаты: нет доступа к папке чатов");
    await click(q(".new-chat"));
    expect(t.props.onOpen).toHaveBeenCalledWith(null);
  });
});

describe("marks", () => {
  it.each<[string, string[], string[], boolean, string | null, string | null]>([
    ["waiting beats running and unread", ["w"], ["w"], true, "waiting", null],
    ["running beats unread", [], ["r"], true, "running", null],
    ["unread", [], [], true, "unread", null],
    ["the chat on screen is never unread", [], [], true, null, "c"],
    ["nothing", [], [], false, null, null],
  ])("%s", async (_name, waiting, running, unread, expected, current) => {
    const { chatMark } = await import("../../src/sidebar/views");
    const id = waiting[0] ?? running[0] ?? "c";
    expect(chatMark(id, current, new Set(waiting), new Set(running), () => unread)).toBe(expected);
  });

  it("a waiting chat that is also unread shows the waiting dot and «ждёт»; a running one a spinner; a folded block shows the spinner", async () => {
    localStorage.setItem("kavra-unread", JSON.stringify(["w", "u"]));
    const t = await mount({
      chats: [chat("w", { cwd: "/p" }), chat("r", { cwd: "/p" }), chat("u", { cwd: "/q" })],
      runs: [
        { chatId: "w", msgId: "mw", state: { asks: [{ id: "a1", tool: "Bash" }] } },
        { chatId: "r", msgId: "mr", state: {} },
      ],
    });
    await settle();
    expect(row("w").querySelector("[title='Ждёт вашего решения']")).not.toBeNull();
    expect(row("w").querySelector(".chat-row-waits")!.textContent).toBe("ждёт");
    expect(row("w").querySelector("[title='Новый ответ']")).toBeNull();
    expect(row("r").querySelector("[aria-label='Агент работает']")).not.toBeNull();
    expect(row("u").querySelector("[title='Новый ответ']")).not.toBeNull();
    expect(row("u").querySelector(".chat-row-title")!.className).toContain("font-bold");
    const [p, other] = all(".project-block .block-header");
    await click(p);
    expect(p.querySelector("[aria-label='Агент работает']")).not.toBeNull();
    await click(other);
    expect(other.querySelector("[title='Новый ответ']")).not.toBeNull();
    expect(t.runStore.isUnread("u")).toBe(true);
  });
});

describe("groups", () => {
  it("a new group takes the first free bright colour, a seventh one red", async () => {
    const f = await fresh();
    f.mock.setScenario({ settings_get: { value: {} }, settings_set: { value: null } });
    await f.settings.loadSettings();
    const { createGroup, nextGroupColour } = await import("../../src/sidebar/groups");
    const made = ["А", "Б", "В", "Г", "Д", "Е", "Ж"].map((n) => createGroup(n)!.color);
    expect(made).toEqual(["red", "orange", "yellow", "green", "blue", "purple", "red"]);
    expect(nextGroupColour([{ id: "x", name: "x", color: "orange" }])).toBe("red");
    expect(f.settings.getSettings().groups.every((g) => /^[a-z0-9]{8}$/.test(g.id))).toBe(true);
  });

  it("names are trimmed and cut to 60 characters; a blank name creates nothing and renames nothing", async () => {
    const f = await fresh();
    f.mock.setScenario({ settings_get: { value: {} }, settings_set: { value: null } });
    await f.settings.loadSettings();
    const { createGroup, updateGroup, deleteGroup } = await import("../../src/sidebar/groups");
    expect(createGroup("   ")).toBeNull();
    const g = createGroup("  " + "я".repeat(70) + "  ")!;
    expect(g.name).toBe("я".repeat(60));
    updateGroup(g.id, { name: "  " });
    updateGroup(g.id, { color: "pink" });
    expect(f.settings.getSettings().groups).toEqual([g]);
    updateGroup(g.id, { name: " Работа ", color: "blue" });
    expect(f.settings.getSettings().groups).toEqual([{ id: g.id, name: "Работа", color: "blue" }]);
    deleteGroup(g.id);
    expect(f.settings.getSettings().groups).toEqual([]);
    expect(f.mock.calls.filter((c) => c.cmd === "settings_set").at(-1)!.args).toEqual({ patch: { groups: [] } });
  });

  it("a 101st group is not made: the settings would refuse the whole list", async () => {
    const f = await fresh();
    const groups = Array.from({ length: 100 }, (_, i) => ({ id: `g${i}`, name: `Группа ${i}`, color: "gray" }));
    f.mock.setScenario({ settings_get: { value: { groups } }, settings_set: { value: null } });
    await f.settings.loadSettings();
    const { createGroup } = await import("../../src/sidebar/groups");
    const { getToasts } = await import("../../src/ui/toast");
    expect(createGroup("Ещё одна")).toBeNull();
    expect(f.settings.getSettings().groups).toHaveLength(100);
    expect(f.mock.calls.some((c) => c.cmd === "settings_set")).toBe(false);
    expect(getToasts().map((t) => t.text)).toEqual(["Групп уже 100 — больше не поместится. Удалите ненужную."]);
  });

  it("a chat whose group was deleted shows under «Без группы» in the plain colour; choosing the current group in the menu removes it", async () => {
    const t = await mount({
      settings: { sidebarView: "groups", groups: [{ id: "work", name: "Работа", color: "red" }, { id: "idea", name: "Идеи", color: "blue" }] },
      chats: [chat("in", { group: "work" }), chat("gone", { group: "deleted" })],
    });
    expect(sections()).toEqual(["Группы", "Без группы"]);
    expect(titles(q(".group-block[data-group='work']")!)).toEqual(["Чат in"]);
    expect(q(".group-block[data-group='idea'] .empty-group")!.textContent).toBe("Пусто — чат сюда: меню «…» у чата → «Группа»");
    expect(titles(q(".list-section[data-section='Без группы']")!)).toEqual(["Чат gone"]);
    expect(row("gone").querySelector(".chat-icon")!.hasAttribute("data-plain")).toBe(true);
    expect(row("in").querySelector<HTMLElement>(".chat-icon")!.style.color).toBe("rgb(229, 72, 77)");

    await openRowMenu("in");
    await click(byText("[role=menuitem]", "Работа"));
    await settle();
    expect(t.stored.get("in")!.group).toBeUndefined();
    expect(titles(q(".list-section[data-section='Без группы']")!)).toEqual(["Чат in", "Чат gone"]);

    await openRowMenu("gone");
    await click(byText("[role=menuitem]", "Идеи"));
    await settle();
    expect(t.stored.get("gone")!.group).toBe("idea");
  });

  it("«Новая группа…» in a row's menu creates the group and moves the chat into it", async () => {
    const t = await mount({ settings: { sidebarView: "groups" }, chats: [chat("c")] });
    expect(byText("p", "Групп пока нет: «+» справа или меню «…» у чата → «Группа».")).not.toBeNull();
    await openRowMenu("c");
    await click(byText("[role=menuitem]", "Новая группа…"));
    const field = q("[role=menu] input[aria-label='Название группы']") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "Отчёты");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    const groups = t.settings.getSettings().groups;
    expect(groups).toMatchObject([{ name: "Отчёты", color: "red" }]);
    expect(t.stored.get("c")!.group).toBe(groups[0].id);
    expect(titles(q(`.group-block[data-group='${groups[0].id}']`)!)).toEqual(["Чат c"]);
  });

  it.each([
    ["Enter saves", "  Дела  ", "Enter", "Дела"],
    ["leaving the field saves", "Дела", "blur", "Дела"],
    ["Escape cancels", "Дела", "Escape", "Работа"],
    ["a blank name keeps the old one", "   ", "Enter", "Работа"],
  ])("renaming a group in place: %s", async (_name, typed, how, expected) => {
    const t = await mount({ settings: { sidebarView: "groups", groups: [{ id: "work", name: "Работа", color: "red" }] }, chats: [chat("in", { group: "work" })] });
    await act(async () => void q(".group-block .block-header")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    const field = q(".group-block input[aria-label='Название группы']") as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, typed);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      if (how === "blur") field.blur();
      else field.dispatchEvent(new KeyboardEvent("keydown", { key: how, bubbles: true }));
    });
    expect(t.settings.getSettings().groups[0].name).toBe(expected);
    expect(q(".group-block input")).toBeNull();
  });

  it("the new-group field: Enter creates, leaving the field creates nothing", async () => {
    const t = await mount({ settings: { sidebarView: "groups" }, chats: [chat("c")] });
    for (const how of ["blur", "Enter"]) {
      await click(q("button[aria-label='Новая группа']"));
      const field = q("input[placeholder='Название группы — Enter']") as HTMLInputElement;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "Отчёты");
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => {
        if (how === "blur") field.blur();
        else field.dispatchEvent(new KeyboardEvent("keydown", { key: how, bubbles: true }));
      });
    }
    expect(t.settings.getSettings().groups).toMatchObject([{ name: "Отчёты", color: "red" }]);
  });

  it("deleting a group asks first and leaves its chats' field alone", async () => {
    const t = await mount({ settings: { sidebarView: "groups", groups: [{ id: "work", name: "Работа", color: "red" }] }, chats: [chat("in", { group: "work" })] });
    for (const yes of [false, true]) {
      await click(q("button[aria-label='Группа «Работа»']"));
      await click(byText("[role=menuitem]", "Удалить группу"));
      await answerConfirm(yes, "Удалить группу «Работа»? Чаты останутся — просто без группы.");
    }
    expect(t.settings.getSettings().groups).toEqual([]);
    expect(t.stored.get("in")!.group).toBe("work");
    expect(sections()).toEqual(["Группы", "Без группы"]);
  });
});

describe("rows", () => {
  it("a double click renames in place; Enter saves a changed title, Escape keeps the old one", async () => {
    const t = await mount({ chats: [chat("c", { title: "Старое" })] });
    const edit = async (text: string, key: string) => {
      await act(async () => void row("c").querySelector(".chat-row")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
      const field = row("c").querySelector("input")!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
      await settle();
    };
    await edit("Другое", "Escape");
    await edit("   ", "Enter");
    expect(t.mock.calls.some((c) => c.cmd === "local_chat_save")).toBe(false);
    await edit("Новое", "Enter");
    expect(t.stored.get("c")!.title).toBe("Новое");
    expect(titles()).toEqual(["Новое"]);
  });

  it("the menu pins, archives and marks unread, writing the stored chat with its messages", async () => {
    const message = { id: "m", role: "user" as const, content: "привет", createdAt: NOW };
    const t = await mount({ chats: [chat("c", { messages: [message] })], current: null });
    await openRowMenu("c");
    await click(byText("[role=menuitem]", "Закрепить"));
    await settle();
    expect(t.stored.get("c")).toMatchObject({ pinned: true, messages: [message] });
    await openRowMenu("c");
    await click(byText("[role=menuitem]", "Отметить непрочитанным"));
    expect(t.runStore.isUnread("c")).toBe(true);
    await openRowMenu("c");
    await click(byText("[role=menuitem]", "В архив"));
    await settle();
    expect(t.stored.get("c")!.archived).toBe(true);
    expect(q(".archive-button")!.textContent).toBe("Архив · 1");
  });

  it("the chat on screen offers no «Отметить непрочитанным»", async () => {
    await mount({ chats: [chat("c")], current: "c" });
    await openRowMenu("c");
    expect(byText("[role=menuitem]", "Отметить непрочитанным")).toBeNull();
    expect(byText("[role=menuitem]", "Переименовать")).not.toBeNull();
  });

  it("deleting an untitled chat asks with «Новый чат»; a failure leaves it with an error toast", async () => {
    const t = await mount({ chats: [chat("c", { title: "" })], current: "c", scenario: { local_chat_delete: { error: "файл занят" } } });
    await openRowMenu("c");
    await click(byText("[role=menuitem]", "Удалить"));
    await answerConfirm(true, "Удалить чат «Новый чат»? Вернуть его будет нельзя.");
    await settle();
    expect(t.toasts.getToasts().map((x) => [x.text, x.kind])).toEqual([["файл занят", "error"]]);
    expect(titles()).toEqual(["Новый чат"]);
    expect(t.props.onOpen).not.toHaveBeenCalled();
  });

  it("a confirmed delete of the chat on screen drops it and opens a new chat; a refused one does nothing", async () => {
    const t = await mount({ chats: [chat("c"), chat("d")], current: "c" });
    for (const yes of [false, true]) {
      await openRowMenu("c");
      await click(byText("[role=menuitem]", "Удалить"));
      await answerConfirm(yes);
      await settle();
    }
    expect(t.mock.calls.filter((c) => c.cmd === "local_chat_delete")).toHaveLength(1);
    expect(titles()).toEqual(["Чат d"]);
    expect(t.props.onOpen).toHaveBeenCalledWith(null);
  });
});

describe("panel", () => {
  it.each([
    ["500", 268],
    ["abc", 268],
    ["219", 268],
    ["300", 300],
  ])("a stored width of %s gives %i", async (stored, width) => {
    localStorage.setItem("kavra-sidebar-width", stored);
    await mount();
    expect(q("aside.sidebar")!.style.width).toBe(`${width}px`);
  });

  it("a drag follows the pointer within 220 .. 420 and stores the rounded width on release", async () => {
    await mount();
    const handle = q(".sidebar-handle")!;
    const fire = (type: string, clientX: number) =>
      act(async () => void handle.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX, button: 0 })));
    await fire("pointerdown", 268);
    await fire("pointermove", 100);
    expect(q("aside.sidebar")!.style.width).toBe("220px");
    await fire("pointermove", 900);
    expect(q("aside.sidebar")!.style.width).toBe("420px");
    await fire("pointermove", 300.6);
    await fire("pointerup", 300.6);
    expect(q("aside.sidebar")!.style.width).toBe("301px");
    expect(localStorage.getItem("kavra-sidebar-width")).toBe("301");
  });

  it("the header's button, «Новый чат», the view menu and the folder menu call out", async () => {
    const t = await mount({ chats: [chat("c", { cwd: "/p" })], scenario: { pick_folder: { value: "/home/user/new" } } });
    const toggle = q("button[aria-label='Свернуть боковую панель']")!;
    expect(toggle.title).toBe("Свернуть панель (Ctrl+\\)");
    await click(toggle);
    expect(t.props.onToggle).toHaveBeenCalled();
    await click(q("button[aria-label='Новый чат в этой папке']"));
    expect(t.props.onOpen).toHaveBeenLastCalledWith(null, "/p");
    await click(q("button[aria-label='Открыть папку проекта']"));
    await click(byText("[role=menuitem]", "Папка на компьютере…"));
    await settle();
    expect(t.props.onOpen).toHaveBeenLastCalledWith(null, "/home/user/new");
    t.props.openRemoteFolder.mockResolvedValueOnce("ssh://host/srv" as never);
    await click(q("button[aria-label='Открыть папку проекта']"));
    await click(byText("[role=menuitem]", "Сервер (SSH) или контейнер…"));
    await settle();
    expect(t.props.onOpen).toHaveBeenLastCalledWith(null, "ssh://host/srv");
    await click(q("button[aria-label='Вид списка']"));
    expect(all("[role=menuitem]").map((e) => e.textContent)).toEqual(["По проектам", "По группам", "По дням"]);
    await click(byText("[role=menuitem]", "По дням"));
    expect(t.mock.calls.filter((c) => c.cmd === "settings_set").at(-1)!.args).toEqual({ patch: { sidebarView: "time" } });
    expect(sections()).toEqual(["Сегодня"]);
  });

  it("a failed folder dialog shows its text as an error toast", async () => {
    const t = await mount({ chats: [chat("c")], scenario: { pick_folder: { error: "диалог не открылся" } } });
    await click(q("button[aria-label='Открыть папку проекта']"));
    await click(byText("[role=menuitem]", "Папка на компьютере…"));
    await settle();
    expect(t.toasts.getToasts().map((x) => x.text)).toEqual(["диалог не открылся"]);
    expect(t.props.onOpen).not.toHaveBeenCalled();
  });
});
