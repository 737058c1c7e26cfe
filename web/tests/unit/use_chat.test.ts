import { beforeEach, describe, expect, it } from "vitest";
import { fresh } from "./fresh";
import type { LocalChat, LocalMessage } from "../../src/chat/types";

// The chat operations run against the mock's in-memory chat store and scripted agent runs.
async function load() {
  const f = await fresh();
  const scenarios = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario({ ...scenarios.namedScenarios(["chats", "agent", "chat_title"]), agent_runs: { value: [] } });
  return {
    ...f,
    hooks: scenarios.scenarioHooks,
    chat: await import("../../src/chat/use_chat"),
    runs: await import("../../src/chat/run_store"),
  };
}

const model = (over: Record<string, unknown> = {}) => ({
  source: "kavra",
  id: "qwen",
  kind: "chat" as const,
  vision: false,
  thinkToggle: false,
  alwaysThinks: false,
  context: 200_000,
  ...over,
});

const toggles = { webSearch: false, thinking: false, mode: "default" };

const msg = (id: string, role: "user" | "assistant", over: Partial<LocalMessage> = {}): LocalMessage => ({
  id,
  role,
  content: id,
  status: "done",
  attachments: [],
  createdAt: 1,
  ...over,
});

const report = (messages: LocalMessage[]): LocalChat => ({
  id: "c1",
  title: "Отчёт",
  providerId: "kavra",
  model: "qwen",
  pinned: true,
  createdAt: 1,
  updatedAt: 1,
  todos: [{ content: "x" }],
  allow: ["Bash(ls)"],
  messages,
});

const errorOf = (p: Promise<unknown>) => p.then(() => null, (e: Error) => e.message);

beforeEach(() => localStorage.clear());

describe("refusals", () => {
  const answered = [msg("u1", "user"), msg("a1", "assistant")];
  const rows = [
    { name: "compact without an answer", messages: [msg("u1", "user")], model: model(), live: false, want: "Сжимать пока нечего: в чате ещё нет ответов" },
    { name: "compact without a model", messages: answered, model: null, live: false, want: "Сжимать пока нечего: в чате ещё нет ответов" },
    {
      name: "compact while an answer streams",
      messages: [...answered, msg("u2", "user"), msg("a2", "assistant", { status: "streaming" })],
      model: model(),
      live: true,
      want: "Дождитесь конца ответа — потом сожму историю",
    },
    { name: "compact with a picture model", messages: answered, model: model({ kind: "image" }), live: false, want: "Сжать историю может модель для ответов — выберите её" },
  ];
  it.each(rows)("$name", async (row) => {
    const { chat, hooks, runs, mock } = await load();
    hooks.chats.put(report(row.messages) as never);
    if (row.live) runs.runStore().prepare("c1", "a2", "qwen");
    const ops = chat.chatOps({ chatId: "c1", model: row.model });
    expect(await errorOf(ops.compact("", toggles))).toBe(row.want);
    expect(mock.calls.some((c) => c.cmd === "local_chat_save" || c.cmd === "agent_start")).toBe(false);
  });

  it("send without a model creates nothing", async () => {
    const { chat, mock } = await load();
    const created: string[] = [];
    const ops = chat.chatOps({ chatId: null, model: null, onCreated: (id) => created.push(id) });
    expect(await errorOf(ops.send("привет", [], toggles))).toBe("Нет моделей: войдите в Кавра или подключите свой ключ в настройках");
    expect(created).toEqual([]);
    expect(mock.calls).toEqual([]);
  });
});

describe("operations on the record", () => {
  it("send without a chat creates one in the chosen folder and starts the run", async () => {
    const { chat, hooks, mock } = await load();
    const created: string[] = [];
    await chat.chatOps({ chatId: null, model: model(), folder: "/work/app", onCreated: (id) => created.push(id) }).send("привет", [], toggles);
    await mock.settled();
    expect(created).toHaveLength(1);
    expect(created[0]).toMatch(/^[0-9a-f]{24}$/);
    const stored = hooks.chats.get(created[0])!;
    expect(stored).toMatchObject({ cwd: "/work/app", providerId: "kavra", model: "qwen", pinned: false });
    expect(hooks.agent.started()).toMatchObject([{ chatId: created[0], model: "qwen" }]);
  });

  it("fork at the second message copies the first two without todos or permissions", async () => {
    const { chat, hooks, query } = await load();
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user"), msg("a2", "assistant")]) as never);
    const id = await chat.chatOps({ chatId: "c1", model: model() }).fork("a1");
    expect(id).toMatch(/^[0-9a-f]{24}$/);
    const copy = hooks.chats.get(id!)!;
    expect(copy).toMatchObject({ title: "↳ Отчёт", pinned: false, allow: [] });
    expect(copy.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
    expect("todos" in copy).toBe(false);
    expect(query.queryClient.getQueryData<LocalChat>(["local-chat", id])?.title).toBe("↳ Отчёт");
    // The original stays as it was.
    expect(hooks.chats.get("c1")!.messages).toHaveLength(4);
  });

  it("retry drops the trailing answers and runs a new one", async () => {
    const { chat, hooks, mock } = await load();
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant", { status: "error", error: "нет сети" })]) as never);
    await chat.chatOps({ chatId: "c1", model: model({ source: "p1", id: "gpt" }) }).retry(toggles);
    await mock.settled();
    const start = hooks.agent.started()[0] as { msgId: string; providerId: string };
    expect(start.providerId).toBe("p1");
    expect(start.msgId).not.toBe("a1");
    const saved = mock.calls.filter((c) => c.cmd === "local_chat_save").map((c) => (c.args as { chat: LocalChat }).chat);
    expect(saved[0]).toMatchObject({ providerId: "p1", model: "gpt" });
    expect(saved[0].messages.map((m) => [m.id, m.status, m.content])).toEqual([
      ["u1", "done", "u1"],
      [start.msgId, "streaming", ""],
    ]);
  });

  it("edit and resend replaces the message, cuts what follows and undoes its file changes", async () => {
    const { chat, hooks, mock } = await load();
    mock.setScenario({ agent_undo: { value: null } }, true);
    const edit = { type: "tool_result", tool_use_id: "t", is_error: false, meta: { path: "/a.txt", undo: { before: "old", afterHash: "h" } } };
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant", { blocks: [edit] }), msg("u2", "user"), msg("a2", "assistant")]) as never);
    await chat.chatOps({ chatId: "c1", model: model() }).editAndResend("u1", "по-другому", true, toggles);
    await mock.settled();
    const cmds = mock.calls.map((c) => c.cmd);
    expect(cmds.indexOf("agent_undo")).toBeLessThan(cmds.indexOf("local_chat_save"));
    expect(mock.calls.find((c) => c.cmd === "agent_undo")!.args).toEqual({
      steps: [{ path: "/a.txt", before: "old", afterHash: "h" }],
    });
    const saved = (mock.calls.find((c) => c.cmd === "local_chat_save")!.args as { chat: LocalChat }).chat;
    expect(saved.messages).toHaveLength(2);
    expect(saved.messages[0]).toMatchObject({ role: "user", content: "по-другому" });
    expect(saved.messages[1]).toMatchObject({ role: "assistant", status: "streaming", content: "" });
    expect(saved.messages[0].id).not.toBe("u1");
  });

  it.each([
    { keep: true, want: ["u1", "a1", "u2"] },
    { keep: false, want: ["u1", "a1"] },
  ])("rewind to the second question keeping it: $keep", async ({ keep, want }) => {
    const { chat, hooks } = await load();
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant"), msg("u2", "user"), msg("a2", "assistant")]) as never);
    await chat.chatOps({ chatId: "c1", model: model() }).rewind("u2", keep);
    expect(hooks.chats.get("c1")!.messages.map((m) => m.id)).toEqual(want);
  });

  it("a refused undo leaves the chat as it was", async () => {
    const { chat, hooks, mock } = await load();
    const refusal = "После агента эти файлы изменились или пропали — ничего не отменено: /a.txt";
    mock.setScenario({ agent_undo: { error: refusal } }, true);
    const edit = { type: "tool_result", tool_use_id: "t", is_error: false, meta: { path: "/a.txt", undo: { before: null, afterHash: "h" } } };
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant", { blocks: [edit] })]) as never);
    expect(await errorOf(chat.chatOps({ chatId: "c1", model: model() }).rewind("u1", false))).toBe(refusal);
    expect(hooks.chats.get("c1")!.messages.map((m) => m.id)).toEqual(["u1", "a1"]);
  });

  it("rename, pin and remove write the record as it is stored, not as cached", async () => {
    const { chat, hooks, query } = await load();
    hooks.chats.put(report([msg("u1", "user")]) as never);
    query.queryClient.setQueryData(["local-chat", "c1"], { ...report([]), title: "старое" });
    const ops = chat.chatOps({ chatId: "c1", model: model() });
    hooks.chats.change("c1", { title: "Переименован", pinned: false });
    await ops.togglePin();
    expect(hooks.chats.get("c1")).toMatchObject({ title: "Переименован", pinned: true });
    expect(hooks.chats.get("c1")!.messages).toHaveLength(1);
    await ops.rename("   ");
    await ops.rename("  Итоги  ");
    expect(hooks.chats.get("c1")!.title).toBe("Итоги");
    await ops.remove();
    expect(hooks.chats.get("c1")).toBeNull();
    expect(query.queryClient.getQueryData(["local-chat", "c1"])).toBeUndefined();
  });

  it("a picture answer is retried by the media module, and writes nothing here", async () => {
    const { chat, hooks, mock } = await load();
    hooks.chats.put(report([msg("u1", "user"), msg("a1", "assistant")]) as never);
    const retried: string[] = [];
    chat.setMediaRetry(async (c, m) => void retried.push(`${c.id}:${m.id}`));
    await chat.chatOps({ chatId: "c1", model: model({ kind: "image", id: "flux" }) }).retry(toggles);
    expect(retried).toEqual(["c1:flux"]);
    expect(mock.calls.some((c) => c.cmd === "local_chat_save" || c.cmd === "agent_start")).toBe(false);
  });

  it("a second question while the agent still answers ends as a saved error answer, with no live run", async () => {
    const { chat, hooks, runs, mock } = await load();
    hooks.agent.setScript([{ type: "delta", text: "…" }, { type: "ask", request: { id: "q1", tool: "Bash", input: {} } }]);
    hooks.chats.put(report([]) as never);
    const ops = chat.chatOps({ chatId: "c1", model: model() });
    await ops.send("первый", [], toggles);
    // Sending is not refused while busy (the screen queues); the back end refuses the second run.
    await ops.send("второй", [], toggles);
    await mock.settled();
    const text = "в этом чате уже идёт ответ — дождитесь его или остановите";
    const last = hooks.chats.get("c1")!.messages.at(-1)!;
    expect(last).toMatchObject({ role: "assistant", status: "error", error: text });
    expect(runs.runStore().get(last.id as string)).toBeUndefined();
  });
});
