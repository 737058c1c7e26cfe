import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fresh } from "./fresh";
import type { LocalChat } from "../../src/chat/types";
import { memoryChats } from "./memory_chats";

// The media road against a scripted site: the mock bridge answers the chat store, the uploads and
// every site path from a small in-memory world, and the tests drive the event streams by hand.

type Reply = { status: number; data: unknown };
type Route = (body: unknown, path: string) => Reply | Promise<Reply>;

interface Stream {
  messageId: string;
  channel: unknown;
  resolve: () => void;
  reject: (e: string) => void;
}

const picture = { source: "kavra", id: "qwen-image-2.1", kind: "image" as "image" | "video", vision: false, thinkToggle: false, alwaysThinks: false, context: 0 };
const video = { ...picture, id: "ark/doubao-seedance-2-0-260128", kind: "video" as const };
const toggles = { webSearch: false, thinking: false, mode: "default" };

const chatRecord = (over: Partial<LocalChat> = {}): LocalChat => ({
  id: "L1",
  title: "",
  providerId: "kavra",
  model: picture.id,
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages: [],
  ...over,
});

async function world(options: { chats?: LocalChat[]; routes?: Record<string, Route> } = {}) {
  const f = await fresh();
  const chats = new Map<string, LocalChat>((options.chats ?? []).map((c) => [c.id, c]));
  const streams: Stream[] = [];
  const downloads: Record<string, string[]> = {};
  const site: { method: string; path: string; body: unknown }[] = [];
  const routes: Record<string, Route> = {
    "POST /api/conversations": () => ({ status: 200, data: { id: "c1" } }),
    "POST /api/conversations/c1/messages": () => ({ status: 200, data: { assistant_message: { id: "m1" } } }),
    "POST /api/messages/m1/stop": () => ({ status: 200, data: { stopped: true } }),
    "DELETE /api/conversations/c1": () => ({ status: 200, data: {} }),
    "GET /api/conversations/c1": () => ({ status: 200, data: { messages: [{ id: "m1", status: "streaming" }] } }),
    ...options.routes,
  };
  f.mock.setScenario({
    ...memoryChats(chats),
    local_chats_list: { value: [] },
    local_attachment_from_path: (a: { path: string }) => ({ name: a.path.split("/").pop(), path: "/att/" + a.path.split("/").pop(), mime: "image/png" }),
    local_attachment_from_site: (a: { fileId: string; name: string; mime: string }) => {
      const plan = downloads[a.fileId];
      const next = plan?.shift();
      if (next) throw next;
      return { name: a.name, path: "/att/" + a.name, mime: a.mime };
    },
    upload_files: (a: { paths: string[] }) => a.paths.map((_, i) => ({ id: `f${i + 1}` })),
    api: (a: { method: string; path: string; body: unknown }) => {
      site.push({ method: a.method, path: a.path, body: a.body });
      const route = routes[`${a.method} ${a.path}`];
      if (!route) return { status: 404, data: { error: "нет такого пути" } };
      return route(a.body, a.path);
    },
    api_events: (a: { messageId: string; onEvent: unknown }) =>
      new Promise<void>((resolve, reject) => streams.push({ messageId: a.messageId, channel: a.onEvent, resolve, reject })),
    api_events_close: { value: null },
    chat_title: { value: "Рыжий кот" },
    notify: { value: null },
  });
  const send = await import("../../src/chat/send");
  const media = await import("../../src/media/send");
  const store = await import("../../src/media/store");
  const query = f.query;
  return {
    ...f,
    chats,
    streams,
    downloads,
    site,
    routes,
    send,
    media,
    store,
    posts: () => site.map((s) => `${s.method} ${s.path}`),
    event: (i: number, ev: unknown) => f.mock.send(streams[i].channel as never, ev),
    cached: (id = "L1") => query.queryClient.getQueryData<LocalChat>(query.queryKeys.localChat(id)),
    cmds: (name: string) => f.mock.calls.filter((c) => c.cmd === name),
  };
}

/** Lets queued promises and mock deliveries run, moving fake time by `ms`. */
async function flush(ms = 0) {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

beforeEach(() => {
  localStorage.clear();
  vi.useRealTimers();
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
});
afterEach(() => vi.useRealTimers());

async function sendFirst(w: Awaited<ReturnType<typeof world>>, text = "красный кот", model = picture) {
  w.media.installMedia();
  const chat = chatRecord({ model: model.id });
  w.query.queryClient.setQueryData(w.query.queryKeys.localChat(chat.id), chat);
  await w.send.sendMessage(chat, text, [], toggles, model);
  await flush();
}

describe("starting on the site", () => {
  it("the first message makes the conversation, the second reuses it", async () => {
    const w = await world();
    await sendFirst(w);
    expect(w.site.slice(0, 2)).toEqual([
      { method: "POST", path: "/api/conversations", body: { model: picture.id, title: "Чат приложения", settings: { app: true } } },
      {
        method: "POST",
        path: "/api/conversations/c1/messages",
        body: { content: "красный кот", attachments: [], model: picture.id, params: { prompt_extend: false, size: "1024*1024" } },
      },
    ]);
    expect(JSON.parse(localStorage.getItem("kavra-site-convs")!)).toEqual({ L1: "c1" });
    expect(w.streams.map((s) => s.messageId)).toEqual(["m1"]);
    expect(w.cmds("chat_title")[0].args).toMatchObject({ providerId: "kavra" });
    const stored = w.chats.get("L1")!;
    expect(stored.messages.map((m) => m.role)).toEqual(["user"]);

    w.routes["POST /api/conversations/c1/messages"] = () => ({ status: 200, data: { assistant_message: { id: "m2" } } });
    await w.send.sendMessage(w.cached()!, "ещё", [], toggles, picture);
    await flush();
    expect(w.posts().filter((p) => p === "POST /api/conversations")).toHaveLength(1);
  });

  it.each([
    ["once", 1, null],
    ["twice", 2, "нет беседы"],
  ])("a message post that answers 404 %s", async (_n, failures, error) => {
    let left = failures;
    const w = await world({
      routes: {
        "POST /api/conversations/c1/messages": () =>
          left-- > 0 ? { status: 404, data: { error: "нет беседы" } } : { status: 200, data: { assistant_message: { id: "m1" } } },
      },
    });
    localStorage.setItem("kavra-site-convs", JSON.stringify({ L1: "c1" }));
    w.media.installMedia();
    const chat = chatRecord();
    w.query.queryClient.setQueryData(w.query.queryKeys.localChat(chat.id), chat);
    const sent = w.send.sendMessage(chat, "кот", [], toggles, picture);
    if (error) {
      await expect(sent).rejects.toThrow(error);
      expect(w.cached()!.messages).toEqual([]);
    } else await sent;
    expect(w.posts().filter((p) => p === "POST /api/conversations")).toHaveLength(1);
    expect(w.posts().filter((p) => p.endsWith("/messages"))).toHaveLength(2);
  });

  it("a failed upload posts nothing and takes the question back", async () => {
    const w = await world();
    w.media.installMedia();
    w.mock.setScenario({ upload_files: { error: "слишком большой" } }, true);
    const chat = chatRecord();
    w.query.queryClient.setQueryData(w.query.queryKeys.localChat(chat.id), chat);
    await expect(w.send.sendMessage(chat, "кот", [{ path: "/home/u/a.png" }], toggles, picture)).rejects.toThrow(
      "Не удалось отправить файлы: слишком большой",
    );
    expect(w.site).toEqual([]);
    expect(w.cached()!.messages).toEqual([]);
  });
});

describe("a chat that cannot be saved", () => {
  it("takes the question back and stops the generation on the site", async () => {
    const w = await world();
    w.media.installMedia();
    w.mock.setScenario({ local_chat_save: { error: "диск полон" } }, true);
    const chat = chatRecord();
    w.query.queryClient.setQueryData(w.query.queryKeys.localChat(chat.id), chat);
    await expect(w.send.sendMessage(chat, "кот", [], toggles, picture)).rejects.toThrow("диск полон");
    await flush();
    expect(w.posts()).toContain("POST /api/messages/m1/stop");
    expect(w.streams).toHaveLength(0);
    expect(w.cached()!.messages).toEqual([]);
    expect(w.store.mediaStore().size).toBe(0);
  });
});

describe("watching a run", () => {
  it("status texts follow the stream and the clock", async () => {
    const w = await world();
    await sendFirst(w);
    const s = w.store.mediaStore();
    const msgId = [...s.ofChat("L1")][0].msgId;
    expect(s.ticking).toBe(true);
    await flush(3000);
    await w.event(0, { type: "status", data: "В очереди" });
    expect(s.statusOf(msgId)).toBe("В очереди 0:03");
    await flush(62_000);
    await w.event(0, { type: "snapshot", data: { status: "Рисую" } });
    expect(s.statusOf(msgId)).toBe("Рисую 1:05");
    await w.event(0, { type: "mystery", data: 1 });
    expect(s.statusOf(msgId)).toBe("Рисую 1:05");
  });

  it("a video run without a status says it is filming", async () => {
    const w = await world();
    await sendFirst(w, "кот бежит", video);
    const s = w.store.mediaStore();
    await flush(7000);
    expect(s.statusOf(s.ofChat("L1")[0].msgId)).toBe("Снимаю видео… 0:07 · обычно 1–5 минут");
  });

  it("done: files saved with numbered names, the answer written after its question, a notification", async () => {
    const w = await world();
    await sendFirst(w);
    await w.mock.focus(false);
    const s = w.store.mediaStore();
    const run = s.ofChat("L1")[0];
    // A title given meanwhile survives the answer's write.
    await w.chats.set("L1", { ...w.chats.get("L1")!, title: "Мой кот" });
    const parts = [
      { type: "image", file_id: "F1", mime: "image/png" },
      { type: "image", file_id: "F2", mime: "image/jpeg" },
      { type: "image", mime: "image/png" },
    ];
    await w.event(0, { type: "done", data: { status: "done", content: "<script>x</script>", parts, usage: { cost: 4.5 } } });
    await flush();
    expect(w.cmds("local_attachment_from_site").map((c) => c.args)).toEqual([
      { fileId: "F1", name: "картинка-1.png", mime: "image/png" },
      { fileId: "F2", name: "картинка-2.jpg", mime: "image/jpeg" },
    ]);
    const stored = w.chats.get("L1")!;
    expect(stored.title).toBe("Мой кот");
    expect(stored.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(stored.messages[1]).toMatchObject({
      id: run.msgId,
      status: "done",
      content: "<script>x</script>",
      usage: { cost: 4.5 },
      createdAt: Math.floor(run.started / 1000),
    });
    expect(stored.messages[1].attachments).toHaveLength(2);
    expect(w.cmds("notify").map((c) => c.args)).toEqual([{ title: "Картинки готовы · Мой кот", body: "красный кот", chatId: "L1" }]);
    expect(w.cmds("api_events_close").map((c) => c.args)).toEqual([{ messageId: "m1" }]);
    expect(s.size).toBe(0);
    expect(s.ticking).toBe(false);
    expect(JSON.parse(localStorage.getItem("kavra-media-pending")!)).toEqual([]);
  });

  it.each([
    ["one download keeps failing", ["файл удалён", "файл удалён", "файл удалён"], "done", 1],
    ["every download fails", null, "error", 0],
  ] as const)("%s", async (_name, plan, status, files) => {
    const w = await world();
    await sendFirst(w);
    w.downloads.F2 = ["файл удалён", "файл удалён", "файл удалён"];
    if (!plan) w.downloads.F1 = ["файл удалён", "файл удалён", "файл удалён"];
    const parts = [
      { type: "image", file_id: "F1", mime: "image/png" },
      { type: "image", file_id: "F2", mime: "image/jpeg" },
    ];
    const msgId = w.store.mediaStore().ofChat("L1")[0].msgId;
    await w.event(0, { type: "done", data: { status: "done", parts } });
    await flush();
    expect(w.store.mediaStore().statusOf(msgId)).toBe("Сохраняю файлы…");
    // The first file that fails shows the pauses between attempts: 2 s, then 4 s.
    const first = plan ? "F2" : "F1";
    const attempts = () => w.cmds("local_attachment_from_site").filter((c) => (c.args as { fileId: string }).fileId === first).length;
    expect(attempts()).toBe(1);
    await flush(1999);
    expect(attempts()).toBe(1);
    await flush(1);
    expect(attempts()).toBe(2);
    await flush(4000);
    expect(attempts()).toBe(3);
    await flush(10_000);
    const answer = w.chats.get("L1")!.messages[1];
    expect(answer.status).toBe(status);
    expect(answer.attachments).toHaveLength(files);
    expect(answer.error).toBe("Файл «картинка-2.jpg» готов, но не скачался: файл удалён");
  });

  it("streams that end without done wait 2, 4, 6 … s after a 500 ms grace, at most 30 s", async () => {
    const w = await world();
    await sendFirst(w);
    const opened = [0];
    for (let attempt = 1; attempt <= 16; attempt++) {
      w.streams[attempt - 1].resolve();
      await flush(500);
      const gets = w.posts().filter((p) => p === "GET /api/conversations/c1").length;
      expect(gets).toBe(attempt);
      const wait = Math.min(30_000, 2000 * attempt);
      await flush(wait - 1);
      expect(w.streams).toHaveLength(attempt);
      await flush(1);
      expect(w.streams).toHaveLength(attempt + 1);
      opened.push(wait);
    }
    expect(opened.slice(1, 4)).toEqual([2000, 4000, 6000]);
    expect(opened[15]).toBe(30_000);
  });

  it.each([
    ["a poll that answers 404", { status: 404, data: { error: "нет" } }],
    ["a poll without the message", { status: 200, data: { messages: [] } }],
  ])("%s ends the run", async (_name, reply) => {
    const w = await world({ routes: { "GET /api/conversations/c1": () => reply } });
    await sendFirst(w);
    w.streams[0].resolve();
    await flush(500);
    await flush(60_000);
    expect(w.chats.get("L1")!.messages[1]).toMatchObject({ status: "error", error: "Ответ на сайте не найден" });
    expect(w.streams).toHaveLength(1);
  });

  it("a failing events command is retried, also without sign-in", async () => {
    const w = await world();
    await sendFirst(w);
    w.streams[0].reject("не выполнен вход");
    await flush(2000);
    expect(w.streams).toHaveLength(2);
    w.streams[1].reject("нет связи с сайтом");
    await flush(4000);
    expect(w.streams).toHaveLength(3);
  });

  it("done without data is a failure", async () => {
    const w = await world();
    await sendFirst(w);
    await w.event(0, { type: "done" });
    await flush();
    expect(w.chats.get("L1")!.messages[1]).toMatchObject({ status: "error", error: "Не получилось" });
  });
});

describe("stopping, retrying, deleting", () => {
  it.each([
    ["not stopped on the site", false, "stopped"],
    ["stopped on the site", true, undefined],
  ])("stop: %s", async (_name, stopped, want) => {
    const w = await world({ routes: { "POST /api/messages/m1/stop": () => ({ status: 200, data: { stopped } }) } });
    await sendFirst(w);
    w.store.mediaStore().stopChat("L1");
    await flush(2999);
    expect(w.chats.get("L1")!.messages[1]).toBeUndefined();
    await flush(1);
    expect(w.chats.get("L1")!.messages[1]?.status).toBe(want);
    // The stream's end and the timer race; the answer is written once.
    await w.event(0, { type: "done", data: { status: "done" } });
    await flush(5000);
    expect(w.chats.get("L1")!.messages.filter((m) => m.role === "assistant")).toHaveLength(1);
    if (stopped) expect(w.chats.get("L1")!.messages[1].status).toBe("done");
  });

  it("a retry stopped before its post answers stops on the site once the post answers", async () => {
    let answer: (r: Reply) => void = () => {};
    const w = await world({
      routes: { "POST /api/conversations/c1/messages": () => new Promise<Reply>((r) => (answer = r)) },
      chats: [chatRecord({ messages: [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }] })],
    });
    localStorage.setItem("kavra-site-convs", JSON.stringify({ L1: "c1" }));
    w.media.installMedia();
    const retry = w.media.retryMedia(w.chats.get("L1")!, picture);
    await flush();
    w.store.mediaStore().stopChat("L1");
    await flush();
    expect(w.chats.get("L1")!.messages[1]).toMatchObject({ role: "assistant", status: "stopped" });
    answer({ status: 200, data: { assistant_message: { id: "m1" } } });
    await retry;
    await flush(10_000);
    expect(w.posts()).toEqual(["POST /api/conversations/c1/messages", "POST /api/messages/m1/stop"]);
    expect(w.streams).toHaveLength(0);
  });

  it("a retry whose post fails writes an error answer after the question", async () => {
    const w = await world({
      routes: { "POST /api/conversations/c1/messages": () => ({ status: 500, data: { error: "сбой" } }) },
      chats: [chatRecord({ messages: [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }, { id: "a0", role: "assistant", content: "", status: "done", createdAt: 2 }] })],
    });
    localStorage.setItem("kavra-site-convs", JSON.stringify({ L1: "c1" }));
    w.media.installMedia();
    await w.media.retryMedia(w.chats.get("L1")!, picture);
    await flush();
    const messages = w.chats.get("L1")!.messages;
    expect(messages.map((m) => m.id).slice(0, 1)).toEqual(["u1"]);
    expect(messages[1]).toMatchObject({ role: "assistant", status: "error", error: "сбой" });
    expect(w.store.mediaStore().size).toBe(0);
  });

  it("deleting the chat stops the run and forgets the conversation", async () => {
    const w = await world();
    await sendFirst(w);
    const { chatApi } = await import("../../src/chat/chat_api");
    await chatApi.remove("L1");
    await flush();
    expect(w.cmds("api_events_close").map((c) => c.args)).toEqual([{ messageId: "m1" }]);
    expect(w.posts()).toContain("POST /api/messages/m1/stop");
    expect(w.posts()).toContain("DELETE /api/conversations/c1");
    expect(JSON.parse(localStorage.getItem("kavra-site-convs")!)).toEqual({});
    // No stream or poll after the drop, also once the backoff would have run out.
    w.streams[0].resolve();
    await flush(60_000);
    expect(w.streams).toHaveLength(1);
    expect(w.posts().filter((p) => p.startsWith("GET"))).toEqual([]);
  });
});

describe("persisted runs", () => {
  const pending = { chatId: "L1", msgId: "A1", askId: "u1", model: video.id, kind: "video", siteConv: "c1", siteMsg: "m1", started: Date.UTC(2026, 5, 1, 9) };

  it("a reload resumes a pending run and drops one without its site message", async () => {
    localStorage.setItem("kavra-media-pending", JSON.stringify([pending, { ...pending, msgId: "A2", siteMsg: undefined }]));
    const w = await world({ chats: [chatRecord({ messages: [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }] })] });
    w.media.installMedia();
    await flush();
    expect(JSON.parse(localStorage.getItem("kavra-media-pending")!).map((e: { msgId: string }) => e.msgId)).toEqual(["A1"]);
    expect(w.streams.map((s) => s.messageId)).toEqual(["m1"]);
    await w.event(0, { type: "done", data: { status: "done", parts: [{ type: "video", file_id: "V", mime: "video/mp4" }] } });
    await flush();
    const answer = w.chats.get("L1")!.messages[1];
    expect(answer).toMatchObject({ id: "A1", status: "done", createdAt: pending.started / 1000 });
    expect(answer.attachments?.[0].name).toBe("видео-1.mp4");
  });

  it.each([["{"], ['[1,{"msgId":"m"}]']])("bad pending list %s restores nothing", async (text) => {
    localStorage.setItem("kavra-media-pending", text);
    localStorage.setItem("kavra-site-convs", "[]");
    const w = await world();
    w.media.installMedia();
    await flush();
    expect(localStorage.getItem("kavra-media-pending")).toBe("[]");
    expect(w.store.readSiteConvs()).toEqual({});
    expect(w.streams).toHaveLength(0);
  });

  it("main and quick stores over one storage keep each other's runs", async () => {
    localStorage.setItem("kavra-media-pending", JSON.stringify([pending]));
    const w = await world({ chats: [chatRecord(), chatRecord({ id: "L2" })] });
    const main = new w.store.MediaStore();
    main.restore();
    const quick = new w.store.MediaStore();
    quick.prepare("B1", "L2", picture.id, "image");
    quick.begin("B1", { conv: "c2", msg: "m2" }, "u2");
    await flush();
    const ids = () => JSON.parse(localStorage.getItem("kavra-media-pending")!).map((e: { msgId: string }) => e.msgId);
    expect(ids().sort()).toEqual(["A1", "B1"]);
    const mainStream = w.streams.findIndex((s) => s.messageId === "m1");
    await w.event(mainStream, { type: "done", data: { status: "done" } });
    await flush();
    expect(ids()).toEqual(["B1"]);
    expect(quick.size).toBe(1);
  });
});
