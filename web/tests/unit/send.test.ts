import { beforeEach, describe, expect, it } from "vitest";
import { fresh } from "./fresh";
import type { LocalChat, LocalMessage } from "../../src/chat/types";

async function load() {
  const f = await fresh();
  return { ...f, send: await import("../../src/chat/send"), runs: await import("../../src/chat/run_store") };
}

const model = (over: Record<string, unknown> = {}) => ({
  source: "kavra",
  id: "qwen",
  kind: "chat" as const,
  vision: true,
  thinkToggle: false,
  alwaysThinks: false,
  context: 200_000,
  ...over,
});

const toggles = { webSearch: true, thinking: false, mode: "plan" };

const newChat = (): LocalChat => ({
  id: "c1",
  title: "",
  providerId: "kavra",
  model: "qwen",
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages: [],
});

beforeEach(() => localStorage.clear());

describe("startOptions", () => {
  const rows = [
    { name: "service model", model: {}, economy: false, want: { reasoning: true, webSearch: true, context: 200_000 } },
    { name: "thinking toggle wins", model: { thinkToggle: true }, economy: false, want: { reasoning: false, webSearch: true } },
    { name: "other provider", model: { source: "p1" }, economy: false, want: { reasoning: false, webSearch: false } },
    { name: "model that always thinks", model: { source: "p1", alwaysThinks: true }, economy: false, want: { reasoning: true } },
    { name: "small context", model: { context: 8_000 }, economy: false, want: { context: 128_000 } },
    { name: "economy caps the context", model: {}, economy: true, want: { context: 128_000 } },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { send, settings } = await load();
      if (row.economy) settings.patchSettings({ contextMode: "economy" });
      const got = send.startOptions(toggles, model(row.model), {});
      expect(got).toMatchObject({ mode: "plan", vision: true, compact: null, ...row.want });
    });
  }

  it("a compaction without instructions sends an empty text", async () => {
    const { send } = await load();
    expect(send.startOptions(toggles, model(), { compact: "" }).compact).toBe("");
  });
});

describe("sendMessage", () => {
  it("saves the user message without the streaming answer, asks for a title and starts the run", async () => {
    const { send, mock, query, runs } = await load();
    mock.setScenario({
      local_attachment_from_path: { value: { path: "/att/1-a.txt", name: "a.txt", mime: "text/plain", size: 3 } },
      local_chat_get: { error: "нет чата" },
      local_chat_save: { value: null },
      chat_title: { value: "  Про файл " },
      agent_runs: { value: [] },
      agent_start: { value: null },
    });
    const created: string[] = [];
    await send.sendMessage(newChat(), "прочитай", [{ path: "/home/a.txt" }], toggles, model(), (id) => created.push(id));
    await mock.settled();
    await new Promise((r) => setTimeout(r, 0));
    await mock.settled();

    expect(created).toEqual(["c1"]);
    const saves = mock.calls.filter((c) => c.cmd === "local_chat_save").map((c) => (c.args as { chat: LocalChat }).chat);
    // The streaming answer only holds its place, without its text: the run writes it.
    expect(saves[0].messages).toMatchObject([
      { role: "user", content: "прочитай", status: "done", attachments: [{ name: "a.txt" }] },
      { role: "assistant", content: "", status: "streaming" },
    ]);
    expect(saves[0]).toMatchObject({ providerId: "kavra", model: "qwen" });
    const start = mock.calls.find((c) => c.cmd === "agent_start")!.args as Record<string, unknown>;
    const cached = query.queryClient.getQueryData<LocalChat>(["local-chat", "c1"])!;
    const answer = cached.messages[1];
    expect(answer).toMatchObject({ role: "assistant", status: "streaming", model: "qwen" });
    expect(start).toMatchObject({ chatId: "c1", msgId: answer.id, providerId: "kavra", model: "qwen" });
    expect(runs.runStore().get(answer.id)).toBeDefined();
    const title = mock.calls.find((c) => c.cmd === "chat_title")!.args as Record<string, unknown>;
    expect(title).toMatchObject({ providerId: "kavra", model: "qwen", text: "прочитай", files: [{ name: "a.txt", type: "text" }] });
    expect(saves[saves.length - 1].title).toBe("Про файл");
    expect(send.lastModelByChat.get("c1")?.id).toBe("qwen");
  });

  it("a failed attachment leaves no trace of the two messages", async () => {
    const { send, mock, query, runs } = await load();
    mock.setScenario({ local_attachment_from_path: { error: "файл больше 50 МБ" } });
    query.queryClient.setQueryData(["local-chat", "c1"], newChat());
    const err = await send.sendMessage(newChat(), "x", [{ path: "/big" }], toggles, model()).catch((e: Error) => e);
    expect((err as Error).message).toBe("файл больше 50 МБ");
    expect(query.queryClient.getQueryData<LocalChat>(["local-chat", "c1"])?.messages).toEqual([]);
    expect(runs.runStore().runs.size).toBe(0);
    expect(mock.calls.some((c) => c.cmd === "local_chat_save" || c.cmd === "agent_start")).toBe(false);
  });
});

describe("title requests", () => {
  const rows = [
    { name: "photo.png", mime: "image/png", type: "image" },
    { name: "a.ogg", mime: "audio/ogg", type: "audio" },
    { name: "notes.YML", mime: "application/octet-stream", type: "text" },
    { name: "page", mime: "text/html", type: "text" },
    { name: "report.pdf", mime: "application/pdf", type: "doc" },
  ];
  it.each(rows)("$name is $type", async ({ name, mime, type }) => {
    const { send } = await load();
    expect(send.titleFileType({ name, mime })).toBe(type);
  });

  it("a media model's title comes from the service; a titled chat asks nothing", async () => {
    const { send, mock } = await load();
    mock.setScenario({ chat_title: { value: "" } });
    const chat = { ...newChat(), messages: [{ id: "u", role: "user", content: "кот", createdAt: 1 } as LocalMessage] };
    await send.requestTitle({ ...chat, title: "есть" }, model());
    await send.requestTitle(chat, model({ source: "p1", kind: "image" }));
    expect(mock.calls.map((c) => [c.cmd, (c.args as { providerId?: string }).providerId])).toEqual([["chat_title", "kavra"]]);
  });
});

describe("undo steps", () => {
  const result = (path: string, undo: unknown, isError = false) => ({
    type: "tool_result",
    tool_use_id: "t",
    is_error: isError,
    meta: { path, undo },
  });
  const messages = [
    { id: "u1", role: "user", content: "", createdAt: 1 },
    { id: "a1", role: "assistant", content: "", createdAt: 1, blocks: [result("/early", { before: "x", afterHash: "h0" })] },
    { id: "u2", role: "user", content: "", createdAt: 1 },
    {
      id: "a2",
      role: "assistant",
      content: "",
      createdAt: 1,
      blocks: [
        result("/a", { before: "old", afterHash: "h1" }),
        result("/failed", { before: "x", afterHash: "h" }, true),
        { type: "tool_result", tool_use_id: "t", meta: { path: "/no-undo" } },
        result("/new", { afterHash: "h2" }),
      ],
    },
  ] as LocalMessage[];

  it("takes the file changes after the message, in order", async () => {
    const { send } = await load();
    expect(send.undoStepsAfter(messages, "u2")).toEqual([
      { path: "/a", before: "old", afterHash: "h1" },
      { path: "/new", before: null, afterHash: "h2" },
    ]);
    expect(send.filesAfter(messages, "u1")).toBe(3);
    expect(send.filesAfter(messages, "gone")).toBe(0);
  });
});
