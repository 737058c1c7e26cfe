import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fresh } from "./fresh";
import type { AskRequest, LocalChat } from "../../src/chat/types";

async function load(options: { focused?: boolean } = {}) {
  const f = await fresh();
  const mod = await import("../../src/chat/run_store");
  const summary = await import("../../src/chat/ask_summary");
  const store = mod.runStore();
  await f.mock.focus(options.focused ?? true);
  await f.mock.settled();
  return { ...f, mod, summary, store };
}

const chat = (title: string, blocks?: unknown[]): LocalChat => ({
  id: "c1",
  title,
  providerId: "kavra",
  model: "m",
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages: blocks ? [{ id: "a1", role: "assistant", content: "", status: "done", createdAt: 1, blocks: blocks as never }] : [],
});

const ev = (type: string, extra: Record<string, unknown> = {}) => ({ type, chatId: "c1", msgId: "a1", ...extra });
const notifyCalls = (mock: { calls: { cmd: string; args: unknown }[] }) =>
  mock.calls.filter((c) => c.cmd === "notify").map((c) => c.args);

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe("folding text events into blocks", () => {
  const rows = [
    { name: "two deltas", events: [ev("delta", { text: "Hel" }), ev("delta", { text: "lo" })], blocks: [{ type: "text", text: "Hello" }] },
    {
      name: "a reasoning event between deltas",
      events: [ev("delta", { text: "Hel" }), ev("reasoning", { text: "hm" }), ev("delta", { text: "lo" })],
      blocks: [
        { type: "text", text: "Hel" },
        { type: "thinking", thinking: "hm" },
        { type: "text", text: "lo" },
      ],
    },
    {
      name: "recast of a tail",
      events: [ev("delta", { text: "Hello" }), ev("recast", { text: "lo" })],
      blocks: [
        { type: "text", text: "Hel" },
        { type: "thinking", thinking: "lo" },
      ],
    },
    {
      name: "recast of the whole text",
      events: [ev("delta", { text: "Hello" }), ev("recast", { text: "Hello" })],
      blocks: [{ type: "thinking", thinking: "Hello" }],
    },
    {
      name: "recast that is not the ending",
      events: [ev("delta", { text: "Hello" }), ev("recast", { text: "Hel" })],
      blocks: [{ type: "text", text: "Hello" }],
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { store } = await load();
      for (const e of row.events) store.apply(e);
      expect(store.get("a1")?.blocks).toEqual(row.blocks);
    });
  }

  it("each change gives a new run object", async () => {
    const { store } = await load();
    store.apply(ev("delta", { text: "a" }));
    const first = store.get("a1");
    store.apply(ev("delta", { text: "b" }));
    expect(store.get("a1")).not.toBe(first);
    expect(store.get("a1")?.blocks[0]).not.toBe(first?.blocks[0]);
  });
});

describe("reading a run while its text grows", () => {
  it("every reader sees the text up to the last event, and a run already read never changes", async () => {
    const { store } = await load();
    const seen: { run: ReturnType<typeof store.get>; copy: unknown }[] = [];
    const keep = () => {
      const run = store.get("a1");
      seen.push({ run, copy: structuredClone(run) });
    };
    let text = "";
    // Long enough to cross the store's internal batching of small pieces, with reads between.
    for (let i = 0; i < 300; i++) {
      const piece = `p${i};`;
      text += piece;
      store.apply(ev("delta", { text: piece }));
      if (i % 97 === 0) keep();
      if (i === 150) {
        store.apply(ev("block", { block: { type: "tool_use", id: "t1" } }));
        text = "";
      }
    }
    store.apply(ev("reasoning", { text: "hm" }));
    expect(store.ofChat("c1")?.blocks.at(-2)).toEqual({ type: "text", text });
    expect(store.runs.get("a1")?.blocks.at(-1)).toEqual({ type: "thinking", thinking: "hm" });
    expect(store.get("a1")?.blocks.map((b) => b.type)).toEqual(["text", "tool_use", "text", "thinking"]);
    keep();
    for (const { run, copy } of seen) expect(run).toEqual(copy);
    expect(seen.map((s) => s.run?.blocks.length)).toEqual([1, 1, 3, 3, 4]);
    // Later events leave every run already handed out as it was.
    store.apply(ev("delta", { text: "more" }));
    store.apply(ev("block", { block: { type: "tool_use", id: "t2" } }));
    store.apply(ev("recast", { text: "more" }));
    for (const { run, copy } of seen) expect(run).toEqual(copy);
  });

  it("reading twice with no event between gives the same object; an event gives a new one", async () => {
    const { store } = await load();
    store.apply(ev("delta", { text: "a" }));
    const first = store.get("a1");
    expect(store.get("a1")).toBe(first);
    expect(store.ofChat("c1")).toBe(first);
    store.apply(ev("usage", { input: 5, output: 2 }));
    const second = store.get("a1");
    expect(second).not.toBe(first);
    expect(second?.blocks).toEqual([{ type: "text", text: "a" }]);
    expect(store.get("a1")).toBe(second);
  });

  it("listeners hear of many events once, and then read the joined text", async () => {
    vi.useFakeTimers();
    const { store } = await load();
    const heard: string[] = [];
    store.subscribe(() => heard.push(store.get("a1")?.blocks[0]?.text ?? ""));
    for (const piece of ["Hel", "lo, ", "wor", "ld"]) store.apply(ev("delta", { text: piece }));
    expect(heard).toEqual([]);
    await vi.runAllTimersAsync();
    expect(heard).toEqual(["Hello, world"]);
  });

  it("two runs growing at once keep their own text", async () => {
    const { store } = await load();
    for (const piece of ["a", "b", "c"]) {
      store.apply(ev("delta", { text: piece }));
      store.apply(ev("delta", { chatId: "c2", msgId: "a2", text: piece.toUpperCase() }));
      store.apply(ev("output", { id: "t1", text: piece }));
    }
    expect(store.get("a1")).toMatchObject({ blocks: [{ type: "text", text: "abc" }], outputs: { t1: "abc" } });
    expect(store.ofChat("c2")?.blocks).toEqual([{ type: "text", text: "ABC" }]);
    expect(store.running).toEqual(new Set(["c1", "c2"]));
  });

  it("a run dropped or reloaded loses the changes still pending for it", async () => {
    const { store } = await load();
    store.apply(ev("delta", { text: "a" }));
    store.discard("a1");
    expect(store.get("a1")).toBeUndefined();
    expect(store.runs.size).toBe(0);
    store.prepare("c1", "a1", "m");
    expect(store.get("a1")?.blocks).toEqual([]);
  });
});

describe("runs learned from events", () => {
  it("a delta for an unknown message creates the live run and refreshes the chat lists", async () => {
    const { store, query } = await load();
    query.queryClient.setQueryData(["local-chats", ""], []);
    store.apply(ev("delta", { msgId: "other", text: "x" }));
    expect(store.get("other")).toMatchObject({ chatId: "c1", msgId: "other", model: "", running: null, input: 0, output: 0 });
    expect(query.queryClient.getQueryState(["local-chats", ""])?.isInvalidated).toBe(true);
  });

  it("todos replace the cached chat's list and touch no run", async () => {
    const { store, query, mock } = await load();
    query.queryClient.setQueryData(["local-chat", "c1"], chat("t"));
    store.apply(ev("todos", { todos: [{ content: "x" }] }));
    expect(query.queryClient.getQueryData<LocalChat>(["local-chat", "c1"])?.todos).toEqual([{ content: "x" }]);
    expect(store.runs.size).toBe(0);
    expect(mock.calls).toEqual([]);
  });

  it("a tool_result clears the running tool and its live output", async () => {
    const { store } = await load();
    store.apply(ev("running", { id: "t1" }));
    store.apply(ev("output", { id: "t1", text: "log" }));
    store.apply(ev("output", { id: "t2", text: "other" }));
    store.apply(ev("block", { block: { type: "tool_result", tool_use_id: "t1", content: "ok" } }));
    expect(store.get("a1")).toMatchObject({ running: null, outputs: { t2: "other" } });
  });

  const caps = [
    { name: "1,000-character chunks", first: 1000, length: 200_000 },
    { name: "chunks that pass the cap", first: 999, length: 200_999 },
  ];
  for (const row of caps) {
    it(`live output stops at the first chunk that reaches the cap: ${row.name}`, async () => {
      const { store } = await load();
      store.apply(ev("output", { id: "t1", text: "y".repeat(row.first) }));
      for (let i = 1; i < 250; i++) store.apply(ev("output", { id: "t1", text: "x".repeat(1000) }));
      expect(store.get("a1")?.outputs.t1.length).toBe(row.length);
    });
  }

  it("a second ask with the same id replaces the first and is announced once", async () => {
    const { store, query, mock } = await load({ focused: false });
    query.queryClient.setQueryData(["local-chats", ""], [chat("Отчёт")]);
    store.apply(ev("ask", { request: { id: "q1", tool: "Bash", input: { command: "ls" } } }));
    store.apply(ev("ask", { request: { id: "q1", tool: "Bash", input: { command: "pwd" } } }));
    await mock.settled();
    expect(store.get("a1")?.asks).toEqual([{ id: "q1", tool: "Bash", input: { command: "pwd" } }]);
    expect(notifyCalls(mock)).toEqual([{ title: "Нужно ваше решение · Отчёт", body: "Выполнить: ls", chatId: "c1" }]);
    expect(store.waiting).toEqual(new Set(["c1"]));
    store.apply(ev("answered", { id: "q1" }));
    expect(store.get("a1")?.asks).toEqual([]);
  });

  it("bad input is ignored", async () => {
    const { store } = await load();
    for (const e of [null, "x", 1, { type: 5 }, ev("nope"), { type: "delta", text: "x" }, ev("delta", { text: 1 }), ev("output", { id: "t", text: null })]) {
      expect(() => store.apply(e)).not.toThrow();
    }
    expect(store.runs.size).toBe(0);
  });
});

describe("askSummary", () => {
  const rows: [Partial<AskRequest>, string][] = [
    [{ tool: "Bash", input: { description: "Сборка", command: "make" } }, "Выполнить: Сборка"],
    [{ tool: "Bash", input: {} }, "Выполнить: команду"],
    [{ tool: "mcp__s__q", mcp: { server: "s", tool: "q" } }, "Вызвать q (s)"],
    [{ tool: "Read", input: { file_path: "/p/a.txt" } }, "Прочитать a.txt"],
    [{ tool: "Edit", preview: { path: "C:\\w\\b.rs" }, input: { file_path: "/p/a.txt" } }, "Изменить b.rs"],
    [{ tool: "Edit", input: {} }, "Изменить файл"],
    [{ tool: "WebFetch", input: {} }, "Открыть страницу "],
    [{ tool: "Browser", input: { action: "eval" } }, "Выполнить скрипт на странице"],
    [{ tool: "AskUserQuestion" }, "Модель задала вопрос"],
    [{ tool: "ExitPlanMode" }, "План готов — нужно одобрение"],
  ];
  it.each(rows)("%o → %s", async (request, body) => {
    const { askSummary } = await import("../../src/chat/ask_summary");
    expect(askSummary({ id: "q", ...request } as AskRequest)).toBe(body);
  });
});

describe("the end of a run", () => {
  const longText = "Первая  строка\n\n\tвторая " + "😀".repeat(200);
  const rows = [
    { name: "stopped", status: "stopped", error: "", focused: false, viewing: null, read: true, unread: false, notify: [] },
    {
      name: "error with an empty error text while unfocused",
      status: "error",
      error: "",
      focused: false,
      viewing: null,
      read: true,
      unread: true,
      notify: [{ title: "Ответ не получен", body: "Первая строка вторая " + "😀".repeat(138) + "…", chatId: "c1" }],
    },
    {
      name: "error with its text",
      status: "error",
      error: "нет сети",
      focused: false,
      viewing: null,
      read: true,
      unread: true,
      notify: [{ title: "Ответ не получен", body: "нет сети", chatId: "c1" }],
    },
    { name: "done, chat on screen and focused", status: "done", error: "", focused: true, viewing: "c1", read: true, unread: false, notify: [] },
    { name: "done, focused elsewhere", status: "done", error: "", focused: true, viewing: "c2", read: true, unread: true, notify: [] },
    {
      name: "done, not focused",
      status: "done",
      error: "",
      focused: false,
      viewing: "c1",
      read: true,
      unread: true,
      notify: [{ title: "Ответ готов · Отчёт", body: expect.any(String), chatId: "c1" }],
    },
    // The quick window shows its chat's answer while the main page ends the run.
    { name: "done, on screen in the focused quick window", status: "done", error: "", focused: false, viewing: null, quick: "c1", read: true, unread: false, notify: [] },
    {
      name: "done, the quick window shows another chat",
      status: "done",
      error: "",
      focused: false,
      viewing: null,
      quick: "c2",
      read: true,
      unread: true,
      notify: [{ title: "Ответ готов · Отчёт", body: expect.any(String), chatId: "c1" }],
    },
    {
      name: "done, chat read fails",
      status: "done",
      error: "",
      focused: false,
      viewing: null,
      read: false,
      unread: true,
      notify: [{ title: "Ответ готов · Кавра", body: expect.any(String), chatId: "c1" }],
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { store, mock } = await load({ focused: row.focused });
      let runDuringRead: unknown = "not read";
      mock.setScenario({
        local_chat_get: () => {
          runDuringRead = store.get("a1");
          if (!row.read) throw "нет чата";
          return chat("Отчёт");
        },
        notify: { value: null },
      });
      store.setViewing(row.viewing);
      if ("quick" in row) localStorage.setItem("kavra-quick-on-screen", row.quick as string);
      const ends: unknown[] = [];
      store.onEnd((chatId, status) => ends.push([chatId, status]));
      store.apply(ev("delta", { text: longText }));
      await store.apply(ev("end", { status: row.status, error: row.error }));
      await mock.settled();
      expect(runDuringRead).toBeDefined();
      expect(store.get("a1")).toBeUndefined();
      expect(store.isUnread("c1")).toBe(row.unread);
      expect(notifyCalls(mock)).toEqual(row.notify);
      expect(ends).toEqual([["c1", row.status]]);
      if (row.unread) expect(JSON.parse(localStorage.getItem("kavra-unread")!)).toEqual(["c1"]);
    });
  }

  it("a long answer's body ends at a whole word with an ellipsis", async () => {
    const { store, mock } = await load({ focused: false });
    const words = "слово ".repeat(40);
    mock.setScenario({ local_chat_get: { value: chat("Отчёт", [{ type: "text", text: words }]) }, notify: { value: null } });
    await store.finish("c1", "a1", "done", "");
    await mock.settled();
    expect(notifyCalls(mock)).toEqual([{ title: "Ответ готов · Отчёт", body: "слово ".repeat(26).trimEnd() + "…", chatId: "c1" }]);
  });

  it("the body falls back to the saved answer's text", async () => {
    const { store, mock } = await load({ focused: false });
    mock.setScenario({ local_chat_get: { value: chat("Отчёт", [{ type: "text", text: "сохранено" }]) }, notify: { value: null } });
    await store.finish("c1", "a1", "done", "");
    await mock.settled();
    expect(notifyCalls(mock)).toEqual([{ title: "Ответ готов · Отчёт", body: "сохранено", chatId: "c1" }]);
  });

  it("notes of the end are kept as leftovers of the chat", async () => {
    const { store, mock } = await load();
    mock.setScenario({ local_chat_get: { error: "x" } });
    await store.apply(ev("end", { status: "done", notes: ["а", "", "б"] }));
    expect(store.hasLeftovers("c1")).toBe(true);
    expect(store.takeLeftovers("c1")).toEqual(["а", "б"]);
    expect(store.hasLeftovers("c1")).toBe(false);
  });
});

describe("unread marks in storage", () => {
  const rows = [
    { stored: null, unread: [] },
    { stored: "{", unread: [] },
    { stored: '"c1"', unread: [] },
    { stored: '{"c1":true}', unread: [] },
    { stored: '[1,"c1",null,"c2"]', unread: ["c1", "c2"] },
  ];
  for (const row of rows) {
    it(`stored ${row.stored}`, async () => {
      if (row.stored !== null) localStorage.setItem("kavra-unread", row.stored);
      const { store } = await load();
      expect([...store.unread]).toEqual(row.unread);
    });
  }
});

describe("listeners and start-up", () => {
  it("1,000 events inside one frame call the listeners once", async () => {
    const { store } = await load();
    vi.useFakeTimers();
    const listener = vi.fn();
    store.subscribe(listener);
    for (let i = 0; i < 1000; i++) store.apply(ev("delta", { text: "x" }));
    expect(listener).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.snapshot()).toBeGreaterThanOrEqual(1000);
  });

  it("a failing agent_runs counts as none", async () => {
    const { store, mock } = await load();
    mock.setScenario({ agent_runs: { error: "нет" } });
    await expect(store.init()).resolves.toBeUndefined();
    expect(store.runs.size).toBe(0);
  });

  it("agent_runs rebuilds the live runs over what events made, and events then reach the store", async () => {
    const { store, mock } = await load();
    mock.setScenario({
      agent_runs: () => {
        store.apply(ev("delta", { text: "early" }));
        return [{ chatId: "c1", msgId: "a1", state: { blocks: [{ type: "text", text: "full" }], running: "t1", input: 5, output: 6 } }];
      },
    });
    await store.init();
    expect(store.get("a1")).toMatchObject({ model: "", blocks: [{ type: "text", text: "full" }], asks: [], outputs: {}, running: "t1", input: 5 });
    await mock.emit("agent", ev("delta", { text: "!" }));
    expect(store.get("a1")?.blocks).toEqual([{ type: "text", text: "full!" }]);
    expect(store.running).toEqual(new Set(["c1"]));
  });

  it("a failed agent_start leaves an error answer in the chat and no live run", async () => {
    const { store, mock } = await load();
    mock.setScenario({
      agent_runs: { value: [] },
      agent_start: { error: "в этом чате уже идёт ответ — дождитесь его или остановите" },
      local_chat_get: { value: chat("t") },
      local_chat_save: { value: null },
    });
    await store.start(chat("t"), "a1", "kavra", "m", { reasoning: null, webSearch: null, mode: null, vision: null, compact: null, context: null });
    expect(store.get("a1")).toBeUndefined();
    const saved = mock.calls.find((c) => c.cmd === "local_chat_save")?.args as { chat: LocalChat };
    expect(saved.chat.messages).toMatchObject([
      { id: "a1", role: "assistant", status: "error", error: "в этом чате уже идёт ответ — дождитесь его или остановите" },
    ]);
  });
});

describe("attention and runs outside the store", () => {
  it("unread marks another window's page stored since are kept when this page changes its own", async () => {
    const { store } = await load({ focused: false });
    // The quick window's page marks its chat after this page has read the marks.
    localStorage.setItem("kavra-unread", JSON.stringify(["q1"]));
    store.markUnread("c1");
    expect(JSON.parse(localStorage.getItem("kavra-unread")!)).toEqual(["q1", "c1"]);
    expect(store.isUnread("q1")).toBe(true);
    store.setViewing("q1");
    expect(JSON.parse(localStorage.getItem("kavra-unread")!)).toEqual(["c1"]);
  });

  it("the quick window raises no notification", async () => {
    const { store, mock } = await load({ focused: false });
    Object.defineProperty(mock.window, "label", { value: "quick" });
    mock.setScenario({ local_chat_get: { value: chat("Отчёт") }, notify: { value: null } });
    await store.finish("c1", "a1", "done", "");
    await mock.settled();
    expect(notifyCalls(mock)).toEqual([]);
    expect(store.isUnread("c1")).toBe(true);
  });

  it("notifications switched off raise nothing and leave no attention", async () => {
    const { store, mock, settings } = await load({ focused: false });
    settings.patchSettings({ notifications: false });
    store.notify("c1", "t", "b");
    await mock.settled();
    expect(notifyCalls(mock)).toEqual([]);
    expect(store.takeAttention()).toBeNull();
  });

  it("the chat of the last notification is handed out once within two minutes", async () => {
    const { store, mock } = await load({ focused: false });
    mock.setScenario({ notify: { value: null } });
    vi.useFakeTimers();
    store.notify("c1", "t", "b");
    vi.advanceTimersByTime(119_000);
    expect(store.takeAttention()).toBe("c1");
    expect(store.takeAttention()).toBeNull();
    store.notify("c2", "t", "b");
    vi.advanceTimersByTime(120_000);
    expect(store.takeAttention()).toBeNull();
  });

  it("a media run counts as running and its end follows the unread rules", async () => {
    const { store, mock } = await load({ focused: false });
    mock.setScenario({ notify: { value: null } });
    vi.useFakeTimers();
    const listener = vi.fn();
    store.subscribe(listener);
    store.setOutside("c9", true);
    store.setOutside("c9", true);
    vi.advanceTimersByTime(50);
    expect(store.running).toEqual(new Set(["c9"]));
    const before = store.snapshot();
    store.setOutside("c9", true);
    expect(store.snapshot()).toBe(before);
    store.outsideEnded("c9", "done", "Картинка готова", "");
    await mock.settled();
    expect(store.isUnread("c9")).toBe(true);
    expect(notifyCalls(mock)).toEqual([{ title: "Картинка готова", body: "", chatId: "c9" }]);
  });
});
