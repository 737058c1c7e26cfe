import { describe, expect, it } from "vitest";
import { fresh } from "./fresh";

// The named mock scenarios keep state between calls; these check that state the way a page sees it.

async function setup(names: string[]) {
  const f = await fresh();
  const { namedScenarios, scenarioHooks } = await import("../../src/bridge/mock/scenarios");
  f.mock.setScenario(namedScenarios(names));
  const events: Record<string, unknown>[] = [];
  f.mock.listen<Record<string, unknown>>("agent", (e) => events.push(e));
  const until = async (type: string) => {
    for (let i = 0; i < 200 && !events.some((e) => e.type === type); i++) await new Promise((r) => setTimeout(r, 5));
    await f.mock.settled();
  };
  return { ...f, hooks: scenarioHooks, events, until };
}

const chat = (id: string, updatedAt: number, title: string, messages: Record<string, unknown>[] = []) => ({
  id,
  title,
  updatedAt,
  messages,
});

describe("mock chat store", () => {
  it("lists newest first with a title search, and a chat changed behind the page reads back changed", async () => {
    const t = await setup(["chats"]);
    t.hooks.chats.put(chat("a", 10, "Погода в Казани"));
    t.hooks.chats.put(chat("b", 20, "Рецепт борща"));
    expect(await t.invoke.invoke("local_chats_list", { q: null })).toEqual([
      { id: "b", title: "Рецепт борща", updatedAt: 20 },
      { id: "a", title: "Погода в Казани", updatedAt: 10 },
    ]);
    expect(await t.invoke.invoke("local_chats_list", { q: "БОРЩ" })).toEqual([{ id: "b", title: "Рецепт борща", updatedAt: 20 }]);
    t.hooks.chats.change("a", { title: "Погода завтра" });
    expect(await t.invoke.invoke("local_chat_get", { id: "a" })).toMatchObject({ title: "Погода завтра", messages: [] });
    await t.invoke.invoke("local_chat_delete", { id: "a" });
    await expect(t.invoke.invoke("local_chat_get", { id: "a" })).rejects.toBe("чат не найден — возможно, его удалили");
  });

  it("a save keeps the message a run is writing", async () => {
    const t = await setup(["chats"]);
    const running = { id: "m2", role: "assistant", status: "streaming", content: "пишу" };
    t.hooks.chats.put(chat("a", 10, "Вопрос", [{ id: "m1", role: "user", content: "привет" }, running]));
    await t.invoke.invoke("local_chat_save", {
      chat: chat("a", 11, "Вопрос", [{ id: "m1", role: "user", content: "привет!" }, { ...running, content: "" }]),
    });
    expect(t.hooks.chats.get("a")?.messages).toEqual([{ id: "m1", role: "user", content: "привет!" }, running]);
  });
});

describe("mock agent runs", () => {
  it("plays the script, writes the answer into the chat and refuses a second run meanwhile", async () => {
    const t = await setup(["chats", "agent"]);
    t.hooks.chats.put(chat("c1", 1, "Вопрос"));
    const args = { chatId: "c1", msgId: "m9", providerId: "kavra", model: "qwen3.8-max", options: { reasoning: true } };
    await t.invoke.invoke("agent_start", args);
    await expect(t.invoke.invoke("agent_start", args)).rejects.toBe("в этом чате уже идёт ответ — дождитесь его или остановите");
    expect(await t.invoke.invoke("agent_runs")).toMatchObject([{ chatId: "c1", msgId: "m9" }]);
    await t.until("end");
    expect(t.events.map((e) => e.type)).toEqual(["start", "delta", "delta", "usage", "end"]);
    expect(t.events.every((e) => e.chatId === "c1")).toBe(true);
    expect(t.hooks.agent.started()).toEqual([args, args]);
    expect(t.hooks.chats.get("c1")?.messages).toMatchObject([{ id: "m9", content: "Готово: ответ модели.", status: "done" }]);
    expect(await t.invoke.invoke("agent_runs")).toEqual([]);
  });

  it("an ask holds the run until it is answered; a stop ends it as stopped", async () => {
    const t = await setup(["agent"]);
    const request = { id: "ask-1", tool: "Bash", input: { command: "ls" } };
    t.hooks.agent.setScript([{ type: "ask", request }, { type: "end", status: "done", error: null, notes: [] }]);
    await t.invoke.invoke("agent_start", { chatId: "c1", msgId: "m1", providerId: "kavra", model: "m" });
    await t.until("ask");
    expect(await t.invoke.invoke("agent_runs")).toMatchObject([{ state: { asks: [request] } }]);
    await t.invoke.invoke("agent_reply", { chatId: "c1", id: "ask-1", reply: { decision: "allow" } });
    await expect(t.invoke.invoke("agent_reply", { chatId: "c1", id: "ask-1", reply: { decision: "allow" } })).rejects.toBe(
      "на этот запрос уже ответили",
    );
    await t.until("end");
    expect(t.events.map((e) => e.type)).toEqual(["start", "ask", "answered", "end"]);

    t.events.length = 0;
    await t.invoke.invoke("agent_start", { chatId: "c2", msgId: "m2", providerId: "kavra", model: "m" });
    await t.until("ask");
    await t.invoke.invoke("agent_stop", { chatId: "c2" });
    await t.until("end");
    expect(t.events.at(-1)).toMatchObject({ type: "end", chatId: "c2", status: "stopped" });
    await expect(t.invoke.invoke("agent_reply", { chatId: "c2", id: "ask-1", reply: {} })).rejects.toBe("ответ уже закончился");
  });

  it("a title comes from the question's first words", async () => {
    const t = await setup(["chat_title"]);
    expect(await t.invoke.invokeReply("chat_title", { providerId: "kavra", model: "m", text: "как сварить борщ дома быстро" })).toBe(
      "Как сварить борщ дома",
    );
  });
});
