import { describe, expect, it } from "vitest";
import { fresh } from "./fresh";
import type { LocalChat, LocalMessage } from "../../src/chat/types";

async function load() {
  const f = await fresh();
  return {
    ...f,
    chat: await import("../../src/chat/chat_api"),
    serial: await import("../../src/chat/serial"),
    live: await import("../../src/chat/live"),
  };
}

const msg = (id: string, role: "user" | "assistant", status: LocalMessage["status"]): LocalMessage => ({
  id,
  role,
  content: id,
  status,
  attachments: [],
  createdAt: 1,
});

const chatOf = (messages: LocalMessage[], title = "t"): LocalChat => ({
  id: "c1",
  title,
  providerId: "kavra",
  model: "m",
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages,
});

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("serialPerChat", () => {
  it("a write starts after the previous one of its id settled, even a failed one; other ids never wait", async () => {
    const { serial } = await load();
    const log: string[] = [];
    const a1 = deferred();
    const p1 = serial.serialPerChat("A", () => {
      log.push("A1 start");
      return a1.promise;
    });
    const p2 = serial.serialPerChat("A", async () => {
      log.push("A2 start");
    });
    const p3 = serial.serialPerChat("B", async () => {
      log.push("B start");
    });
    await p3;
    expect(log).toEqual(["A1 start", "B start"]);
    a1.reject(new Error("disk full"));
    await expect(p1).rejects.toThrow("disk full");
    await p2;
    expect(log).toEqual(["A1 start", "B start", "A2 start"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(serial.pendingChats()).toBe(0);
  });
});

describe("the live-message rule of saves", () => {
  const rows = [
    // Sent in its place without its text: the store keeps its own copy of it, the one the run writes.
    { name: "answer streams with a live run", live: true, saved: ["u1", "a1"], status: "streaming" },
    { name: "after a reload without a live run", live: false, saved: ["u1", "a1"], status: "stopped" },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { mock, chat, live } = await load();
      mock.setScenario({ local_chat_save: { value: null } });
      if (row.live) live.registerLiveCheck((chatId, msgId) => chatId === "c1" && msgId === "a1");
      await chat.chatApi.save(chatOf([msg("u1", "user", "done"), msg("a1", "assistant", "streaming")]));
      const saved = (mock.calls[0].args as { chat: LocalChat }).chat;
      expect(saved.messages.map((m) => m.id)).toEqual(row.saved);
      if (row.status) expect(saved.messages[1].status).toBe(row.status);
      if (row.live) expect([saved.messages[1].content, "blocks" in saved.messages[1]]).toEqual(["", false]);
    });
  }

  it("a chat read while its run was live and saved after the run wrote its answer keeps the answer", async () => {
    const { mock, chat, live } = await load();
    const { scenarioHooks } = await import("../../src/bridge/mock/scenarios");
    const { chatsScenario } = await import("../../src/bridge/mock/scenarios/chats");
    let running = true;
    live.registerLiveCheck((chatId, msgId) => running && chatId === "c1" && msgId === "a1");
    scenarioHooks.chats.clear();
    scenarioHooks.chats.put(chatOf([msg("u1", "user", "done"), msg("a1", "assistant", "streaming")]) as unknown as Parameters<typeof scenarioHooks.chats.put>[0]);
    mock.setScenario({
      ...chatsScenario,
      // The run ends between the page's read and its save.
      local_chat_get: (args: { id: string }) => {
        const read = scenarioHooks.chats.get(args.id);
        running = false;
        live.noteRunEnded("c1", "a1");
        scenarioHooks.chats.change(args.id, { messages: [msg("u1", "user", "done"), { ...msg("a1", "assistant", "done"), content: "ответ" }] });
        return read;
      },
    });
    await chat.chatApi.change("c1", (c) => ({ ...c, title: "Заголовок" }));
    const stored = scenarioHooks.chats.get("c1")!;
    expect(stored.title).toBe("Заголовок");
    expect(stored.messages.map((m) => [m.id, m.status, m.content])).toEqual([
      ["u1", "done", "u1"],
      ["a1", "done", "ответ"],
    ]);
  });
});

describe("chatApi.change", () => {
  it("edits the chat as read back, not the cached copy", async () => {
    const { mock, chat, query } = await load();
    query.queryClient.setQueryData(["local-chat", "c1"], chatOf([], "cached"));
    mock.setScenario({ local_chat_get: { value: chatOf([], "stored") }, local_chat_save: { value: null } });
    const got = await chat.chatApi.change("c1", (c) => ({ ...c, pinned: true }));
    expect(got).toMatchObject({ title: "stored", pinned: true });
    expect(query.queryClient.getQueryData(["local-chat", "c1"])).toMatchObject({ title: "stored", pinned: true });
    expect(mock.calls.map((c) => c.cmd)).toEqual(["local_chat_get", "local_chat_save"]);
  });

  const fallbacks = [
    { name: "a failed read uses the cached record", cached: "cached", fallback: "fallback", title: "cached" },
    { name: "then the fallback", cached: null, fallback: "fallback", title: "fallback" },
    { name: "nothing at all gives null", cached: null, fallback: null, title: null },
  ];
  for (const row of fallbacks) {
    it(row.name, async () => {
      const { mock, chat, query } = await load();
      if (row.cached) query.queryClient.setQueryData(["local-chat", "c1"], chatOf([], row.cached));
      mock.setScenario({ local_chat_get: { error: "нет чата" }, local_chat_save: { value: null } });
      const got = await chat.chatApi.change("c1", (c) => ({ ...c, pinned: true }), row.fallback ? chatOf([], row.fallback) : null);
      expect(got?.title ?? null).toBe(row.title);
    });
  }

  it("an edit that gives nothing writes nothing", async () => {
    const { mock, chat } = await load();
    mock.setScenario({ local_chat_get: { value: chatOf([]) } });
    await expect(chat.chatApi.change("c1", () => null)).resolves.toMatchObject({ id: "c1" });
    expect(mock.calls.map((c) => c.cmd)).toEqual(["local_chat_get"]);
  });

  it("a failed write is an Error with the back end's text", async () => {
    const { mock, chat } = await load();
    mock.setScenario({ local_chat_get: { value: chatOf([]) }, local_chat_save: { error: "нет места" } });
    const err = await chat.chatApi.change("c1", (c) => ({ ...c })).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe("нет места");
  });
});
