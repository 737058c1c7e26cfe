import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { act } from "react";
import { chatOf, MODEL, mount, msg, streamingChat, unmount } from "./chatview_harness";
import { answerConfirm } from "./confirm_dom";

beforeEach(() => localStorage.clear());
afterEach(() => {
  unmount();
  vi.restoreAllMocks();
});

describe("sending while an answer streams", () => {
  const rows = [
    { name: "queue, text", interaction: "queue", drop: false, steer: "ok", wantSteer: false, wantQueued: ["дальше"] },
    { name: "steer with an attachment", interaction: "steer", drop: true, steer: "ok", wantSteer: false, wantQueued: ["дальше"] },
    { name: "steer, text only", interaction: "steer", drop: false, steer: "ok", wantSteer: true, wantQueued: [] },
    { name: "steer refused", interaction: "steer", drop: false, steer: "fail", wantSteer: true, wantQueued: ["дальше"] },
  ];
  it.each(rows)("$name", async (row) => {
    const v = await mount({
      chat: streamingChat(),
      live: "a2",
      settings: { interaction: row.interaction },
      scenario: row.steer === "fail" ? { agent_steer: { error: "ответ уже закончился" } } : {},
    });
    if (row.drop) await act(async () => v.mock.dragDrop({ type: "drop", paths: ["/home/me/plan.txt"], x: 0, y: 0 }));
    await v.submit("дальше");
    await v.settle(() => expect(v.queued().length + v.calls("agent_steer").length).toBeGreaterThan(0));
    expect(v.calls("agent_steer")).toEqual(row.wantSteer ? [{ chatId: "c1", text: "дальше" }] : []);
    expect(v.queued()).toEqual(row.wantQueued);
    expect(v.calls("agent_start")).toEqual([]);
  });

  it("«Отправить сейчас» on the second item puts it first, stops the run and sends it after the stop", async () => {
    const v = await mount({ chat: streamingChat(), live: "a2" });
    await v.submit("первый");
    await v.submit("второй");
    await v.settle(() => expect(v.queued()).toEqual(["первый", "второй"]));
    await v.click(v.buttons("Отправить сейчас")[1]);
    await v.settle(() => expect(v.userTexts()).toContain("второй"));
    expect(v.calls("agent_stop")).toEqual([{ chatId: "c1" }]);
    expect(v.queued()).toEqual(["первый"]);
    expect(v.started).toHaveLength(1);
  });

  it("after an error the queue waits under its note", async () => {
    const v = await mount({ chat: streamingChat(), live: "a2" });
    await v.submit("потом");
    await v.settle(() => expect(v.queued()).toEqual(["потом"]));
    await act(async () => v.end("c1", "error", [], "сеть"));
    await v.settle(() => expect(v.text()).toContain("Ответ остановлен — очередь ждёт: отправьте вопрос, когда будете готовы."));
    expect(v.queued()).toEqual(["потом"]);
    expect(v.started).toEqual([]);
    await v.click(v.button("Отправить"));
    await v.settle(() => expect(v.userTexts()).toContain("потом"));
    expect(v.queued()).toEqual([]);
  });

  it("after «done» the notes the agent left go first, joined by a blank line, when the chat was sent from here", async () => {
    const v = await mount({ chat: streamingChat(), live: "a2" });
    v.send.lastModelByChat.set("c1", { source: "kavra", id: MODEL, kind: "chat", vision: false, thinkToggle: false, alwaysThinks: false, context: 200_000 });
    await v.submit("после");
    await v.settle(() => expect(v.queued()).toEqual(["после"]));
    await act(async () => v.end("c1", "done", ["a", "b"]));
    await v.settle(() => expect(v.userTexts()).toContain("a\n\nb"));
    expect(v.queued()).toEqual(["после"]);
  });

  it("notes of a run not started here are sent at once as one message when the chat is idle", async () => {
    const v = await mount({ chat: streamingChat(), live: "a2" });
    await act(async () => v.end("c1", "done", ["a", "b"]));
    await v.settle(() => expect(v.userTexts()).toContain("a\n\nb"));
    expect(v.runs.runStore().hasLeftovers("c1")).toBe(false);
  });

  it("passes the permission mode once when streaming begins and after each change", async () => {
    const v = await mount({ chat: streamingChat(), live: "a2", settings: { toggles: { mode: "default" } } });
    await v.settle(() => expect(v.calls("agent_set_mode")).toHaveLength(1));
    await act(async () => v.settings.patchSettings({ toggles: { mode: "plan" } }));
    await act(async () => v.settings.patchSettings({ toggles: { mode: "acceptEdits" } }));
    await v.settle(() => expect(v.calls("agent_set_mode")).toHaveLength(3));
    expect(v.calls("agent_set_mode").map((c) => c.mode)).toEqual(["default", "plan", "acceptEdits"]);
  });
});

const edit = (id: string, path: string) => [
  { type: "tool_use", id, name: "Edit", input: { file_path: path } },
  { type: "tool_result", tool_use_id: id, meta: { path, undo: { before: "old", afterHash: "h" + id } } },
];

describe("rewinding", () => {
  const chat = () =>
    chatOf([
      msg("u1", "user", { content: "первый" }),
      msg("a1", "assistant"),
      msg("u2", "user", { content: "исправь три файла" }),
      msg("a2", "assistant", { blocks: [...edit("e1", "/p/a"), ...edit("e2", "/p/b")] }),
      msg("u3", "user"),
      msg("a3", "assistant", { blocks: edit("e3", "/p/c") }),
    ]);

  it("to a question asks about three changes, undoes them and puts the question back into the composer", async () => {
    const v = await mount({ chat: chat() });
    const rewind = document.querySelector('[data-id="u2"] button[title^="Откатить к этому вопросу"]') as HTMLButtonElement;
    await v.click(rewind);
    await answerConfirm(
      true,
      "Откатить к этому вопросу?\n\nОн и всё после него уйдут из чата, а 3 правки файлов, сделанные агентом после вопроса, отменятся. Текст вопроса вернётся в поле ввода.",
    );
    await v.settle(() => expect(v.box().value).toBe("исправь три файла"));
    expect(v.calls("agent_undo")).toHaveLength(1);
    expect((v.calls("agent_undo")[0].steps as { path: string }[]).map((s) => s.path)).toEqual(["/p/a", "/p/b", "/p/c"]);
    expect(v.hooks.chats.get("c1")!.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
  });

  it("refused changes nothing; a failed undo is told as «Не откатилось»", async () => {
    const v = await mount({ chat: chat(), scenario: { agent_undo: { error: "файл изменён после агента" } } });
    const rewind = () => document.querySelector('[data-id="u2"] button[title^="Откатить к этому вопросу"]') as HTMLButtonElement;
    await v.click(rewind());
    await answerConfirm(false);
    expect(v.calls("agent_undo")).toEqual([]);
    await v.click(rewind());
    await answerConfirm(true);
    await v.settle(() => expect(v.text()).toContain("Не откатилось: файл изменён после агента"));
    expect(v.hooks.chats.get("c1")!.messages).toHaveLength(6);
  });
});

describe("find in chat", () => {
  const chat = () =>
    chatOf([msg("u1", "user", { content: "где лиса?" }), msg("a1", "assistant", { content: "Лиса в лесу. Вторая ЛИСА спит." }), msg("u2", "user", { content: "ещё лиса" })]);
  const counter = () => document.querySelector(".find-counter")!.textContent;
  const field = () => document.querySelector('input[aria-label="Найти в чате"]') as HTMLInputElement;
  const typeQuery = async (text: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(field(), text);
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const key = (shiftKey: boolean) => act(async () => void field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey, bubbles: true })));

  it("counts, moves with Enter and Shift+Enter, and reads «нет» or nothing", async () => {
    const v = await mount({ chat: chat() });
    await act(async () => v.view.chatViewCommands.current!.openFind());
    expect(document.activeElement).toBe(field());
    await typeQuery("лис");
    await v.settle(() => expect(counter()).toBe("1 из 4"));
    await key(false);
    expect(counter()).toBe("2 из 4");
    await typeQuery("лиса");
    await v.settle(() => expect(counter()).toBe("1 из 4"));
    await typeQuery("ЛИСА ");
    await key(true);
    await v.settle(() => expect(counter()).toBe("4 из 4"));
    await typeQuery("волк");
    await v.settle(() => expect(counter()).toBe("нет"));
    await typeQuery("   ");
    await v.settle(() => expect(counter()).toBe(""));
  });

  it("recomputes 120 ms after the list changes and closes with Escape back to the composer", async () => {
    const v = await mount({ chat: chat() });
    await act(async () => v.view.chatViewCommands.current!.openFind());
    await typeQuery("спит");
    await v.settle(() => expect(counter()).toBe("1 из 1"));
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await act(async () => {
        document.querySelector('[data-id="u2"]')!.append(document.createTextNode(" тоже спит"));
      });
      await act(async () => vi.advanceTimersByTime(119));
      expect(counter()).toBe("1 из 1");
      await act(async () => vi.advanceTimersByTime(1));
      expect(counter()).toBe("1 из 2");
    } finally {
      vi.useRealTimers();
    }
    await act(async () => void field().dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(field()).toBeNull();
    expect(document.activeElement).toBe(v.box());
  });
});

describe("the to-do panel", () => {
  const todos = (n: number) => Array.from({ length: n }, (_, i) => ({ content: `шаг ${i + 1}`, activeForm: `делаю шаг ${i + 1}`, status: i === 0 ? "in_progress" : "pending" }));
  const rows = [
    { name: "7 items at 800 pixels", items: 7, height: 800, stored: null, open: false },
    { name: "6 items at 800 pixels", items: 6, height: 800, stored: null, open: true },
    { name: "6 items at 700 pixels", items: 6, height: 700, stored: null, open: false },
    { name: "a stored «x» counts as no choice", items: 6, height: 800, stored: "x", open: true },
    { name: "a stored «0» wins", items: 2, height: 900, stored: "0", open: false },
  ];
  it.each(rows)("$name", async (row) => {
    if (row.stored !== null) localStorage.setItem("kavra-todos-open", row.stored);
    const v = await mount({ chat: streamingChat({ todos: todos(row.items) }), live: "a2", windowHeight: row.height });
    await act(async () => v.mock.emit("agent", { type: "block", chatId: "c1", msgId: "a2", block: { type: "tool_use", id: "t", name: "TodoWrite", input: {} } }));
    await v.settle(() => expect(document.querySelector(".todo-panel")).not.toBeNull());
    const panel = document.querySelector(".todo-panel") as HTMLElement;
    expect(panel.dataset.open).toBe(row.open ? "1" : "0");
    expect(panel.textContent).toContain(`Задачи · 0 из ${row.items}`);
    if (!row.open) expect(panel.textContent).toContain("· делаю шаг 1");
    await v.click(panel.querySelector("button")!);
    expect(localStorage.getItem("kavra-todos-open")).toBe(row.open ? "0" : "1");
    // The footer is hidden in a window of 700 pixels or less.
    expect(v.text().includes("«Кавра» может ошибаться. Проверяйте важное.")).toBe(row.height > 700);
  });
});

describe("the project trust banner", () => {
  const hooks = { files: ["/home/user/proj/.kavra/hooks.json"], hooks: [{ event: "PreToolUse", matcher: "Bash", command: "./check.sh" }, { event: "Stop", command: "say done" }], fingerprint: "fh", trusted: false, changed: false };
  const mcp = { servers: [{ name: "db", kind: "stdio", what: "npx db-server" }], trusted: false, changed: true, file: "/home/user/proj/.mcp.json", fingerprint: "fm" };

  it("names two hooks and one changed server, and trusts both sides", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")], { cwd: "/home/user/proj" }), scenario: { hooks_project: { value: hooks }, mcp_project: { value: mcp } } });
    await v.settle(() => expect(v.text()).toContain("Файлы проекта изменились (2 хука и 1 MCP-сервер) — не запускаются, пока вы не доверите заново"));
    await v.click(document.querySelector(".trust-banner button[aria-expanded]") as HTMLButtonElement);
    expect(v.text()).toContain("Хук перед инструментом (Bash):");
    expect(v.text()).toContain("Хук в конце ответа:");
    expect(v.text()).toContain("MCP-сервер «db»:");
    expect(v.text()).toContain("Из ~/proj/.kavra/hooks.json, ~/proj/.mcp.json. Доверяйте, только если знаете, что делают эти команды.");
    await v.click(v.button("Доверять"));
    await v.settle(() => expect(v.text()).toContain("Папке проекта доверяете — со следующего ответа"));
    // Each side is trusted as shown: the fingerprint of the answer the banner listed goes back.
    expect(v.calls("hooks_trust")).toEqual([{ cwd: "/home/user/proj", trust: true, fingerprint: "fh" }]);
    expect(v.calls("mcp_trust")).toEqual([{ cwd: "/home/user/proj", trust: true, fingerprint: "fm" }]);
  });

  it("shows the refusal of files changed since and reads them again", async () => {
    const v = await mount({
      chat: chatOf([msg("u1", "user")], { cwd: "/home/user/proj" }),
      scenario: { hooks_project: { value: hooks }, mcp_project: { value: mcp }, hooks_trust: { error: "файлы изменились — посмотрите их снова" } },
    });
    await v.settle(() => expect(v.text()).toContain("2 хука и 1 MCP-сервер"));
    await v.click(v.button("Доверять"));
    await v.settle(() => expect(v.text()).toContain("файлы изменились — посмотрите их снова"));
    expect(v.text()).not.toContain("Папке проекта доверяете");
    expect(v.calls("mcp_trust")).toEqual([]);
    await v.settle(() => expect(v.calls("hooks_project")).toHaveLength(2));
    expect(v.calls("mcp_project")).toHaveLength(2);
  });

  it.each([
    { name: "hooks_project fails", scenario: { hooks_project: { error: "нет доступа" }, mcp_project: { value: { ...mcp, trusted: true } } } },
    { name: "mcp_project fails", scenario: { hooks_project: { value: { ...hooks, hooks: [] } }, mcp_project: { error: "нет доступа" } } },
  ])("stays empty when $name", async ({ scenario }) => {
    const v = await mount({ chat: chatOf([msg("u1", "user")], { cwd: "/home/user/proj" }), scenario });
    await v.settle(() => expect(v.calls("mcp_project")).toHaveLength(1));
    await act(async () => {});
    expect(document.querySelector(".trust-banner")).toBeNull();
  });
});

describe("the header", () => {
  let observers: { cb: ResizeObserverCallback; els: Element[] }[] = [];
  beforeEach(() => {
    observers = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        entry: { cb: ResizeObserverCallback; els: Element[] };
        constructor(cb: ResizeObserverCallback) {
          this.entry = { cb, els: [] };
          observers.push(this.entry);
        }
        observe(el: Element) {
          this.entry.els.push(el);
        }
        disconnect() {}
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());
  const resizeHeader = (width: number) =>
    act(async () => {
      const header = document.querySelector(".chat-header")!;
      for (const o of observers) if (o.els.includes(header)) o.cb([{ target: header, contentRect: { width } } as unknown as ResizeObserverEntry], {} as ResizeObserver);
    });

  it.each([
    { width: 719, title: false, chip: false },
    { width: 720, title: true, chip: false },
    { width: 859, title: true, chip: false },
    { width: 860, title: true, chip: true },
  ])("at $width pixels: title $title, branch $chip", async ({ width, title, chip }) => {
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant")], { cwd: "/home/user/proj" }) });
    await resizeHeader(width);
    await v.settle(() => expect(document.querySelector(".branch-chip") !== null).toBe(chip));
    expect(document.querySelector(".chat-title") !== null).toBe(title);
    if (chip) expect(v.calls("git_status")).toEqual([{ root: "/home/user/proj" }]);
  });

  it("shows no branch for a remote folder", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")], { cwd: "ssh://host/srv" }) });
    await resizeHeader(1000);
    await act(async () => {});
    expect(document.querySelector(".branch-chip")).toBeNull();
    expect(v.calls("git_status")).toEqual([]);
  });
});

describe("the frame's tools in the header", () => {
  it("offers the command centre and the terminal with their keys, and rebinding shows the new keys", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")]) });
    await v.settle(() => expect(v.button("Командный центр")).toBeDefined());
    expect(v.button("Командный центр").title).toBe("Командный центр (Ctrl+K)");
    expect(v.button("Терминал").title).toBe("Терминал (Ctrl+J)");
    await v.click(v.button("Командный центр"));
    await v.click(v.button("Терминал"));
    expect(v.frameAsks).toEqual(["command-centre", "terminal"]);
    v.settings.patchSettings({ keybindings: { terminal: "CmdOrCtrl+Alt+T" } });
    await v.settle(() => expect(v.button("Терминал").title).toBe("Терминал (Ctrl+Alt+T)"));
  });
});

describe("scroll-follow", () => {
  const setup = async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant")]) });
    const list = document.querySelector(".chat-scroll") as HTMLElement;
    Object.defineProperty(list, "scrollHeight", { value: 2000, configurable: true });
    Object.defineProperty(list, "clientHeight", { value: 500, configurable: true });
    const scrollTo = async (top: number) =>
      act(async () => {
        list.scrollTop = top;
        list.dispatchEvent(new Event("scroll"));
      });
    return { v, list, scrollTo };
  };

  it.each([
    ["a wheel turned up", (list: HTMLElement) => list.dispatchEvent(new WheelEvent("wheel", { deltaY: -40, bubbles: true }))],
    ["PageUp", () => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true }))],
    ["a touch move", (list: HTMLElement) => list.dispatchEvent(new Event("touchmove", { bubbles: true }))],
    ["the scroll bar held", (list: HTMLElement) => list.dispatchEvent(new Event("pointerdown", { bubbles: true }))],
  ])("shows «Вниз» after %s scrolls up 2 pixels, and sticks again on send", async (_name, input) => {
    const { v, list, scrollTo } = await setup();
    await scrollTo(1500);
    expect(v.button("Вниз")).toBeUndefined();
    await act(async () => void input(list));
    await scrollTo(1498);
    expect(v.button("Вниз")).toBeDefined();
    await v.submit("ещё");
    await v.settle(() => expect(v.button("Вниз")).toBeUndefined());
  });

  it("stays at the end when the layout moves the list up (a card above the end folding)", async () => {
    const { v, list, scrollTo } = await setup();
    await scrollTo(1500);
    // A press on a button inside the list is no scroll input.
    await act(async () => void list.firstElementChild?.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    await scrollTo(1300);
    expect(v.button("Вниз")).toBeUndefined();
  });
});

describe("chat actions", () => {
  const openMenu = async (v: Awaited<ReturnType<typeof mount>>) => v.click(v.button("Действия с чатом"));

  it.each([
    { name: "refused", answer: false, deletes: false },
    { name: "accepted", answer: true, deletes: true },
  ])("delete $name", async ({ answer, deletes }) => {
    const v = await mount({ chat: chatOf([msg("u1", "user")]) });
    await openMenu(v);
    await v.click(v.button("Удалить"));
    await answerConfirm(answer, "Удалить этот чат? Вернуть его будет нельзя.");
    await v.settle(() => expect(v.deleted).toEqual(deletes ? ["c1"] : []));
    expect(v.calls("local_chat_delete")).toEqual(deletes ? [{ id: "c1" }] : []);
  });

  it("saves the Markdown under the title cut to 80 characters", async () => {
    const title = "Очень длинное название ".repeat(5);
    const v = await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant")], { title }) });
    await openMenu(v);
    await v.click(v.button("Сохранить в Markdown…"));
    await v.settle(() => expect(v.text()).toContain("Чат сохранён"));
    const saved = v.calls("save_text")[0];
    expect(saved.name).toBe([...title].slice(0, 80).join("") + ".md");
    expect(String(saved.text).startsWith(`# ${title}\n\n*`)).toBe(true);
  });

  it("a drop with no paths adds nothing; the overlay shows while dragging", async () => {
    const v = await mount({ chat: chatOf([msg("u1", "user")]) });
    await act(async () => v.mock.dragDrop({ type: "enter", paths: [], x: 0, y: 0 }));
    expect(v.text()).toContain("Из файлового менеджера — они прикрепятся к вопросу");
    await act(async () => v.mock.dragDrop({ type: "drop", paths: [], x: 0, y: 0 }));
    expect(v.text()).not.toContain("Перетащите файлы сюда");
    expect(document.querySelector(".composer-files")).toBeNull();
  });
});

describe("a media answer", () => {
  it("shows its run's status line, follows the tick while the run lives and stops following when it goes", async () => {
    await mount({ chat: chatOf([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user")]) });
    const { mediaStore } = await import("../../src/media/store");
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    try {
      await act(async () => mediaStore().prepare("m1", "c1", "ark/doubao-seedance-2-0", "video"));
      const placeholder = () => document.querySelector('li[data-id="m1"] [data-testid=answer-placeholder]')?.textContent ?? "";
      expect(placeholder()).toContain("Снимаю видео… 0:00 · обычно 1–5 минут");
      await act(async () => vi.advanceTimersByTime(65_000));
      expect(placeholder()).toContain("Снимаю видео… 1:05 · обычно 1–5 минут");
      expect(document.querySelectorAll("[data-testid=answer-placeholder]")).toHaveLength(1);
      await act(async () => mediaStore().drop("m1", false));
      expect(mediaStore().ticking).toBe(false);
      expect(document.querySelector('li[data-id="m1"]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a long chat", () => {
  // Sixty messages; the first question alone names the otter.
  const longChat = () =>
    chatOf(Array.from({ length: 60 }, (_, i) => msg(`m${i}`, i % 2 === 0 ? "user" : "assistant", { content: i === 0 ? "Самый первый вопрос про выдру" : `Сообщение ${i}` })));
  const drawn = () => [...document.querySelectorAll("li[data-id]")].map((li) => li.getAttribute("data-id"));
  const field = () => document.querySelector('input[aria-label="Найти в чате"]') as HTMLInputElement;

  it("opens drawing its end and grows at the end on send", async () => {
    const v = await mount({ chat: longChat() });
    expect(drawn()).toEqual(Array.from({ length: 20 }, (_, i) => `m${40 + i}`));
    await v.submit("ещё");
    await v.settle(() => expect(drawn()).toHaveLength(22));
    expect(drawn()[0]).toBe("m40");
  });

  it("find draws the whole chat and finds the word of its first message", async () => {
    const v = await mount({ chat: longChat() });
    await act(async () => v.view.chatViewCommands.current!.openFind());
    await v.settle(() => expect(drawn()).toHaveLength(60));
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      setter.call(field(), "выдр");
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
    await v.settle(() => expect(document.querySelector(".find-counter")!.textContent).toBe("1 из 1"));
  });

  it("export takes every message, drawn or not", async () => {
    const v = await mount({ chat: longChat() });
    await v.click(v.button("Действия с чатом"));
    await v.click(v.button("Сохранить в Markdown…"));
    await v.settle(() => expect(v.calls("save_text")).toHaveLength(1));
    const text = String(v.calls("save_text")[0].text);
    expect(text).toContain("Самый первый вопрос про выдру");
    expect(text).toContain("Сообщение 59");
  });

  it("scrolling within a screen of the top draws older messages above and keeps the reader's place", async () => {
    const v = await mount({ chat: longChat() });
    const list = document.querySelector(".chat-scroll") as HTMLElement;
    // Each drawn message is 100 pixels high; the view is 500.
    Object.defineProperty(list, "scrollHeight", { get: () => drawn().length * 100, configurable: true });
    Object.defineProperty(list, "clientHeight", { value: 500, configurable: true });
    const scrollTo = async (top: number) =>
      act(async () => {
        list.scrollTop = top;
        list.dispatchEvent(new Event("scroll"));
      });
    await scrollTo(1500);
    expect(drawn()).toHaveLength(20);
    await act(async () => void list.dispatchEvent(new WheelEvent("wheel", { deltaY: -40, bubbles: true })));
    await scrollTo(300);
    await v.settle(() => expect(drawn()).toHaveLength(40));
    expect(drawn()[0]).toBe("m20");
    // The message that was at 300 pixels is still under the reader: 2,000 pixels came in above.
    expect(list.scrollTop).toBe(2300);
    expect(v.button("Вниз")).toBeDefined();
  });

  it("a jump to a message draws from it, scrolls it into view and leaves the end; an unknown id does nothing", async () => {
    // jsdom has no scrolling: the rows scrolled into view are written down.
    const shown: string[] = [];
    const proto = Element.prototype as { scrollIntoView?: unknown };
    proto.scrollIntoView = function (this: Element) {
      shown.push(this.getAttribute("data-id") ?? "");
    };
    onTestFinished(() => void delete proto.scrollIntoView);
    const v = await mount({ chat: longChat() });
    expect(v.button("Вниз")).toBeUndefined();
    let found = false;
    await act(async () => void (found = v.handle.current!.showMessage("m7")));
    expect(found).toBe(true);
    expect(drawn()[0]).toBe("m7");
    expect(shown).toEqual(["m7"]);
    expect(v.button("Вниз")).toBeDefined();
    await act(async () => void (found = v.handle.current!.showMessage("m99")));
    expect(found).toBe(false);
    expect(drawn()[0]).toBe("m7");
  });
});
