import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fresh } from "./fresh";
import { trackObjectUrls } from "./object_urls";
import type { LocalChat } from "../../src/chat/types";
import { memoryChats } from "./memory_chats";

// A window stays open for days: what the page keeps per chat, run, ask or attachment must go once
// that thing has ended or been deleted, so that nothing grows with use.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const picture = { source: "kavra", id: "qwen-image-2.1", kind: "image" as const, vision: false, thinkToggle: false, alwaysThinks: false, context: 0 };
const toggles = { webSearch: false, thinking: false, mode: "default" };

const record = (id: string, messages: LocalChat["messages"] = []): LocalChat => ({
  id,
  title: "Чат " + id,
  providerId: "kavra",
  model: picture.id,
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
  messages,
});

async function flush(ms = 0) {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** The page's modules over a mock whose chat store and site answer from memory. */
async function page(options: { stopped?: boolean; post?: "ok" | "fails" } = {}) {
  const f = await fresh();
  const chats = new Map<string, LocalChat>();
  const streams: { channel: unknown; close: () => void }[] = [];
  f.mock.setScenario({
    ...memoryChats(chats),
    local_chats_list: { value: [] },
    agent_runs: { value: [] },
    agent_start: { value: null },
    api: (a: { method: string; path: string }) => {
      if (a.method === "POST" && a.path === "/api/conversations") return { status: 200, data: { id: "c1" } };
      if (a.method === "POST" && a.path === "/api/conversations/c1/messages") {
        return options.post === "fails" ? { status: 500, data: { error: "сбой" } } : { status: 200, data: { assistant_message: { id: "m1" } } };
      }
      if (a.method === "POST" && a.path === "/api/messages/m1/stop") return { status: 200, data: { stopped: options.stopped ?? true } };
      return { status: 200, data: {} };
    },
    api_events: (a: { onEvent: unknown }) => new Promise<void>((close) => streams.push({ channel: a.onEvent, close })),
    // Closing a stream ends its call, as the back end does.
    api_events_close: () => {
      for (const s of streams) s.close();
      return null;
    },
    chat_title: { value: "Кот" },
    notify: { value: null },
  });
  const send = await import("../../src/chat/send");
  const media = await import("../../src/media/send");
  const mediaStore = (await import("../../src/media/store")).mediaStore();
  const runStore = (await import("../../src/chat/run_store")).runStore();
  const { chatApi } = await import("../../src/chat/chat_api");
  return { ...f, chats, streams, send, media, mediaStore, runStore, chatApi, event: (i: number, ev: unknown) => f.mock.send(streams[i].channel as never, ev) };
}

type Page = Awaited<ReturnType<typeof page>>;

beforeEach(() => {
  localStorage.clear();
  vi.useRealTimers();
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 5, 1, 12, 0, 0));
});
afterEach(() => vi.useRealTimers());

describe("a media run leaves nothing behind once it has ended", () => {
  async function sent(p: Page) {
    p.media.installMedia();
    const chat = record("L1");
    p.chats.set(chat.id, chat);
    p.query.queryClient.setQueryData(p.query.queryKeys.localChat(chat.id), chat);
    await p.send.sendMessage(chat, "кот", [], toggles, picture);
    await flush();
  }

  const endings: { name: string; options?: Parameters<typeof page>[0]; end: (p: Page) => Promise<unknown> }[] = [
    { name: "done", end: (p) => p.event(0, { type: "done", data: { status: "done" } }) },
    { name: "an error from the site", end: (p) => p.event(0, { type: "done", data: { status: "error", error: "сбой" } }) },
    { name: "stopped, the site not stopping in time", options: { stopped: false }, end: async (p) => p.mediaStore.stopChat("L1") },
    { name: "the chat deleted", end: (p) => p.chatApi.remove("L1") },
    {
      name: "a retry whose post fails",
      options: { post: "fails" },
      end: (p) => p.media.retryMedia(record("L1", [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }]), picture),
    },
  ];

  for (const row of endings) {
    it(row.name, async () => {
      const p = await page(row.options);
      if (row.options?.post === "fails") {
        p.media.installMedia();
        p.chats.set("L1", record("L1", [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }]));
      } else await sent(p);
      for (let i = 0; i < 3; i++) {
        await row.end(p);
        await flush(10_000);
        if (row.options?.post !== "fails") break;
      }
      const s = p.mediaStore;
      expect(s.size).toBe(0);
      expect(s["finishing"].size).toBe(0);
      expect(s["watching"].size).toBe(0);
      expect(s["pauses"].size).toBe(0);
      expect(s.ticking).toBe(false);
      expect(p.runStore.running).toEqual(new Set());
    });
  }

  it("a retry stopped before its post fails keeps the stopped answer", async () => {
    let fail: (r: unknown) => void = () => {};
    const p = await page();
    p.mock.setScenario(
      {
        api: (a: { method: string; path: string }) =>
          a.path === "/api/conversations/c1/messages" ? new Promise((r) => (fail = r)) : { status: 200, data: {} },
      },
      true,
    );
    localStorage.setItem("kavra-site-convs", JSON.stringify({ L1: "c1" }));
    p.media.installMedia();
    p.chats.set("L1", record("L1", [{ id: "u1", role: "user", content: "кот", status: "done", createdAt: 1 }]));
    const retry = p.media.retryMedia(p.chats.get("L1")!, picture);
    await flush();
    p.mediaStore.stopChat("L1");
    await flush();
    fail({ status: 500, data: { error: "сбой" } });
    await retry;
    await flush();
    const answers = p.chats.get("L1")!.messages.filter((m) => m.role === "assistant");
    expect(answers.map((m) => m.status)).toEqual(["stopped"]);
    expect(p.mediaStore["finishing"].size).toBe(0);
  });
});

describe("an agent run's asks are forgotten once answered or ended", () => {
  const ask = (id: string) => ({ type: "ask", chatId: "c1", msgId: "a1", request: { id, tool: "Bash", input: { command: "ls" } } });
  const rows = [
    { name: "answered", after: (id: string) => [{ type: "answered", chatId: "c1", msgId: "a1", id }] },
    { name: "the run ended with the ask open", after: () => [{ type: "end", chatId: "c1", msgId: "a1", status: "stopped" }] },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const p = await page();
      await p.mock.focus(false);
      p.chats.set("c1", record("c1"));
      for (let i = 0; i < 50; i++) {
        p.runStore.apply(ask(`q${i}`));
        for (const e of row.after(`q${i}`)) await p.runStore.apply(e);
      }
      await p.mock.settled();
      expect(p.mock.calls.filter((c) => c.cmd === "notify")).toHaveLength(50);
      expect(p.runStore["notifiedAsks"].size).toBe(0);
    });
  }
});

describe("a deleted chat leaves nothing behind in the page", () => {
  it("its unread mark, steering notes and last model go", async () => {
    const p = await page();
    for (const id of ["L1", "L2"]) {
      const chat = record(id);
      p.chats.set(id, chat);
      p.query.queryClient.setQueryData(p.query.queryKeys.localChat(id), chat);
      await p.send.sendMessage(chat, "привет", [], toggles, { ...picture, source: "p1", kind: "chat" as never });
      const msgId = p.chats.get(id)!.messages.at(-1)!.id;
      await p.runStore.apply({ type: "end", chatId: id, msgId, status: "stopped", notes: ["ещё вопрос"] });
      p.runStore.markUnread(id);
    }
    await p.chatApi.remove("L1");
    expect(p.runStore.isUnread("L1")).toBe(false);
    expect(JSON.parse(localStorage.getItem("kavra-unread")!)).toEqual(["L2"]);
    expect(p.runStore.hasLeftovers("L1")).toBe(false);
    expect(p.send.lastModelByChat.has("L1")).toBe(false);
    // The other chat keeps its own.
    expect(p.runStore.isUnread("L2")).toBe(true);
    expect(p.runStore.hasLeftovers("L2")).toBe(true);
    expect(p.send.lastModelByChat.has("L2")).toBe(true);
  });
});

describe("attached videos whose length is read", () => {
  it("every address made for a pasted video is let go, and the lengths kept stay bounded", async () => {
    await fresh();
    const { useVideoSeconds } = await import("../../src/media/use_media");
    const { made, held } = trackObjectUrls();
    const host = document.createElement("div");
    const root = createRoot(host);
    function Lengths({ videos }: { videos: { key: string; blob: Blob }[] }) {
      useVideoSeconds(videos);
      return null;
    }
    const videoOf = (i: number) => ({ key: `v${i}`, blob: new Blob(["x"], { type: "video/mp4" }) });
    for (let i = 0; i < 200; i++) {
      act(() => root.render(createElement(Lengths, { videos: [videoOf(i)] })));
      await act(() => flush(15_000));
    }
    act(() => root.unmount());
    expect(made).toHaveLength(200);
    expect(held()).toEqual([]);

    // The first videos' lengths have given way to newer ones: asking again reads again.
    const again = createRoot(document.createElement("div"));
    act(() => again.render(createElement(Lengths, { videos: [videoOf(0)] })));
    await act(() => flush(15_000));
    act(() => again.unmount());
    expect(made).toHaveLength(201);
  });
});

describe("the start times of running calls", () => {
  // A card closed while its call runs keeps the call's start for when it opens again, but the
  // page keeps only the newest of such starts.
  it.each([
    ["a few other calls between", 10, 60],
    ["many other calls between", 300, 0],
  ])("%s", async (_name, others, seconds) => {
    await fresh();
    const { useElapsed } = await import("../../src/steps/step_row");
    let shown = -1;
    function Card({ id }: { id: string }) {
      shown = useElapsed(id, true);
      return null;
    }
    const open = (id: string) => {
      const root = createRoot(document.createElement("div"));
      act(() => root.render(createElement(Card, { id })));
      return root;
    };
    const first = open("t0");
    act(() => first.unmount());
    await act(() => flush(60_000));
    for (let i = 1; i <= others; i++) {
      const root = open(`t${i}`);
      act(() => root.unmount());
    }
    const again = open("t0");
    expect(shown).toBe(seconds);
    act(() => again.unmount());
  });

  it("a card on screen keeps its call's start however many other calls come and go", async () => {
    await fresh();
    const { useElapsed } = await import("../../src/steps/step_row");
    const shown: Record<string, number> = {};
    function Card({ id }: { id: string }) {
      shown[id] = useElapsed(id, true);
      return null;
    }
    const long = createRoot(document.createElement("div"));
    act(() => long.render(createElement(Card, { id: "build" })));
    for (let i = 0; i < 300; i++) {
      const root = createRoot(document.createElement("div"));
      act(() => root.render(createElement(Card, { id: `t${i}` })));
      act(() => root.unmount());
      if (i % 50 === 0) await act(() => flush(1000));
    }
    await act(() => flush(1000));
    expect(shown.build).toBe(7);
    act(() => long.unmount());
  });
});
