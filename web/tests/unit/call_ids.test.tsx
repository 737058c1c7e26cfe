import { afterEach, describe, expect, it } from "vitest";
import type { Block, LiveRun } from "../../src/chat/types";
import { planSteps } from "../../src/steps/model";
import { click, setup, unmountAll } from "../fixtures/messages/mount";

// Answers whose tool calls share an id: a server that numbers the calls of every turn afresh
// ("call_0" each time), or one that sends no ids, as answers stored before calls got ids of their
// own may hold. Each call keeps its own row, result, question and live output.

afterEach(unmountAll);

const ev = (type: string, extra: Record<string, unknown> = {}) => ({ type, chatId: "c1", msgId: "a1", ...extra });
const bash = (id: string, command: string): Block => ({ type: "tool_use", id, name: "Bash", input: { command } });
const done = (id: string, content: string): Block => ({ type: "tool_result", tool_use_id: id, content, is_error: false, meta: {} });
const cards = () => [...document.querySelectorAll<HTMLElement>("[data-ask-card]")];
const plan = (run: LiveRun, streaming = true) =>
  planSteps(run.blocks, { streaming, live: run, showReasoning: false, groupExplore: false, groupCommands: false });

describe.each([
  { name: "an id reused turn after turn", id: "call_0" },
  { name: "empty ids", id: "" },
])("calls with $name", ({ id }) => {
  it("keep their own rows, results, question and output through a live run", async () => {
    const t = await setup();
    t.settings.patchSettings({ groupCommands: false });
    const { runStore } = await import("../../src/chat/run_store");
    const store = runStore();
    store.apply(ev("block", { block: bash(id, "echo one") }));
    store.apply(ev("running", { id }));
    store.apply(ev("output", { id, text: "вывод один" }));
    store.apply(ev("block", { block: done(id, "one") }));
    store.apply(ev("block", { block: bash(id, "echo two") }));
    store.apply(ev("ask", { request: { id, tool: "Bash", input: { command: "echo two" } } }));

    const asking = store.get("a1")!;
    // The question shows once, on the second call; the first call stays a finished command.
    await t.showSteps({ title: "", blocks: asking.blocks, streaming: true, live: asking });
    expect(cards()).toHaveLength(1);
    expect(cards()[0].textContent).toContain("echo two");
    unmountAll();

    const first = plan(asking);
    const [use1, use2] = asking.blocks.filter((b) => b.type === "tool_use");
    const key1 = first.keys.get(use1)!;
    const key2 = first.keys.get(use2)!;
    expect(key1).not.toBe(key2);
    expect(first.items.map((i) => i.key)).toEqual([key1, key2]);
    expect(first.results.get(key1)?.content).toBe("one");
    expect(first.results.has(key2)).toBe(false);
    expect([...first.asks.keys()]).toEqual([key2]);
    expect(first.orphanAsks).toEqual([]);

    store.apply(ev("answered", { id }));
    store.apply(ev("running", { id }));
    store.apply(ev("output", { id, text: "вывод два" }));
    const running = store.get("a1")!;
    const second = plan(running);
    expect(second.runningKey).toBe(key2);
    expect(second.firstWaiting(id)).toBe(key2);
    await t.showSteps({ title: "", blocks: running.blocks, streaming: true, live: running });
    expect(cards()).toHaveLength(0);
    expect(document.body.textContent).not.toContain("вывод один");
    unmountAll();

    store.apply(ev("block", { block: done(id, "two") }));
    const ended = plan(store.get("a1")!, false);
    expect(ended.results.get(key1)?.content).toBe("one");
    expect(ended.results.get(key2)?.content).toBe("two");
    expect(ended.runningKey).toBeNull();
  });

  it("a stored answer draws each result under its own call", async () => {
    const t = await setup();
    t.settings.patchSettings({ groupCommands: false });
    const blocks = [bash(id, "echo one"), done(id, "первый вывод"), bash(id, "echo two"), done(id, "второй вывод")];
    await t.showSteps({ title: "", blocks });
    const rows = [...document.querySelectorAll<HTMLElement>("[data-testid=step]")];
    expect(rows).toHaveLength(2);
    for (const row of rows) await click(row.querySelector("button"));
    expect(rows[0].textContent).toContain("первый вывод");
    expect(rows[0].textContent).not.toContain("второй вывод");
    expect(rows[1].textContent).toContain("второй вывод");
    expect(rows[1].textContent).not.toContain("первый вывод");
  });
});

it("two calls of one turn with the same id take their results in order", () => {
  const blocks = [bash("x", "a"), bash("x", "b"), done("x", "ra"), done("x", "rb")];
  const p = planSteps(blocks, { streaming: false, showReasoning: false, groupExplore: false, groupCommands: false });
  expect(p.results.get(p.keys.get(blocks[0])!)?.content).toBe("ra");
  expect(p.results.get(p.keys.get(blocks[1])!)?.content).toBe("rb");
});
