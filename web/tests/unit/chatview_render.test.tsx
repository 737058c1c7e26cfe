import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import type * as Assistant from "../../src/messages/assistant_message";
import type * as User from "../../src/messages/user_message";
import { chatOf, mount, msg, unmount } from "./chatview_harness";

// Which messages the view draws again: each message's component counts its drawings by message id.
const drawn = new Map<string, number>();
const count = (id: string) => drawn.set(id, (drawn.get(id) ?? 0) + 1);

vi.mock("../../src/messages/assistant_message", async (original) => {
  const real = await original<typeof Assistant>();
  return { ...real, AssistantMessage: (p: Assistant.AssistantMessageProps) => (count(p.message.id), real.AssistantMessage(p)) };
});
vi.mock("../../src/messages/user_message", async (original) => {
  const real = await original<typeof User>();
  return { ...real, UserMessage: (p: Parameters<typeof real.UserMessage>[0]) => (count(p.message.id), real.UserMessage(p)) };
});

afterEach(() => {
  unmount();
  drawn.clear();
});

describe("a streaming answer in a long chat", () => {
  it("each delta draws the streaming answer again and no other message", async () => {
    const history = Array.from({ length: 12 }, (_, i) => msg(`m${i}`, i % 2 === 0 ? "user" : "assistant", { content: `Сообщение ${i}.` }));
    const chat = chatOf([...history, msg("u-last", "user"), msg("a-live", "assistant", { status: "streaming", content: "" })]);
    const v = await mount({ chat, live: "a-live" });
    await v.settle(() => expect(drawn.get("m0")).toBeGreaterThan(0));
    await act(async () => void (await v.mock.emit("agent", { type: "delta", chatId: "c1", msgId: "a-live", text: "Первые слова." })));
    await v.settle(() => expect(document.querySelector("[data-id='a-live']")?.textContent).toContain("Первые слова."));
    const before = new Map(drawn);
    for (let i = 0; i < 5; i++) await act(async () => void (await v.mock.emit("agent", { type: "delta", chatId: "c1", msgId: "a-live", text: ` слово ${i}` })));
    await v.settle(() => expect(drawn.get("a-live")).toBeGreaterThan(before.get("a-live")!));
    const again = [...drawn].filter(([id, n]) => id !== "a-live" && n !== before.get(id)).map(([id]) => id);
    expect(again).toEqual([]);
  });
});
