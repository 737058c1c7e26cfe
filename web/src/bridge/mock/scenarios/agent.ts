import type { MockBridge, Scenario } from "../mock_bridge";
import { chatsHooks } from "./chats";

// Agent runs that play a scripted list of "agent" events. Each `agent_start` is recorded with its
// arguments; the script's steps get the run's chat and message ids filled in. A step `{ ask: … }`
// holds the run until `agent_reply` answers it; the last step should be an `end`.

export type AgentStep = Record<string, unknown> & { type: string };

interface Run {
  chatId: string;
  msgId: string;
  model: string;
  blocks: Record<string, unknown>[];
  asks: Record<string, unknown>[];
  text: string;
  waiting: (() => void) | null;
  stopped: boolean;
}

const DEFAULT_SCRIPT: AgentStep[] = [
  { type: "delta", text: "Готово: " },
  { type: "delta", text: "ответ модели." },
  { type: "usage", input: 1200, output: 40, context: 1240 },
  { type: "end", status: "done", error: null, notes: [] },
];

const started: Record<string, unknown>[] = [];
const runs = new Map<string, Run>();
let script: AgentStep[] = DEFAULT_SCRIPT;
let stepDelayMs = 10;

export const agentHooks = {
  /** The arguments of every `agent_start`, in order. */
  started: () => started.map((a) => JSON.parse(JSON.stringify(a))),
  /** The events the next runs play. */
  setScript(steps: AgentStep[]): void {
    script = steps;
  },
  setDelay(ms: number): void {
    stepDelayMs = ms;
  },
  live: () => [...runs.keys()],
};

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function finish(run: Run, status: string, error: string | null): void {
  runs.delete(run.chatId);
  const chat = chatsHooks.get(run.chatId);
  if (!chat) return;
  const messages = chat.messages.filter((m) => m.id !== run.msgId);
  messages.push({
    id: run.msgId,
    role: "assistant",
    content: run.text,
    reasoning: "",
    model: run.model,
    status,
    error,
    blocks: run.blocks,
    createdAt: Math.floor(Date.now() / 1000),
  });
  chatsHooks.change(run.chatId, { messages });
}

async function play(mock: MockBridge, run: Run, steps: AgentStep[]): Promise<void> {
  const ids = { chatId: run.chatId, msgId: run.msgId };
  for (const step of steps) {
    await sleep(stepDelayMs);
    if (run.stopped) return;
    if (step.type === "delta" && typeof step.text === "string") run.text += step.text;
    if (step.type === "block" && step.block) run.blocks.push(step.block as Record<string, unknown>);
    if (step.type === "ask") {
      const request = step.request as Record<string, unknown>;
      run.asks.push(request);
      const answered = new Promise<void>((r) => (run.waiting = r));
      await mock.emit("agent", { ...ids, ...step });
      await answered;
      if (run.stopped) return;
      run.asks = run.asks.filter((a) => a !== request);
      await mock.emit("agent", { type: "answered", ...ids, id: request.id });
      continue;
    }
    if (step.type === "end") finish(run, String(step.status ?? "done"), (step.error as string | null) ?? null);
    await mock.emit("agent", { ...ids, ...step });
  }
}

export const agentScenario: Scenario = {
  agent_start: async (args: { chatId: string; msgId: string; providerId: string; model: string }, mock) => {
    started.push(JSON.parse(JSON.stringify(args)));
    if (!args.model) throw "не выбрана модель";
    if (runs.has(args.chatId)) throw "в этом чате уже идёт ответ — дождитесь его или остановите";
    const run: Run = { chatId: args.chatId, msgId: args.msgId, model: args.model, blocks: [], asks: [], text: "", waiting: null, stopped: false };
    runs.set(args.chatId, run);
    await mock.emit("agent", { type: "start", chatId: args.chatId, msgId: args.msgId });
    void play(mock, run, script);
    return null;
  },
  agent_runs: () =>
    [...runs.values()].map((r) => ({
      chatId: r.chatId,
      msgId: r.msgId,
      state: {
        blocks: r.text ? [...r.blocks, { type: "text", text: r.text }] : r.blocks,
        asks: r.asks,
        outputs: {},
        running: null,
        input: 0,
        output: 0,
        context: 0,
      },
    })),
  agent_stop: async (args: { chatId: string }, mock) => {
    const run = runs.get(args.chatId);
    if (!run) return null;
    run.stopped = true;
    run.waiting?.();
    finish(run, "stopped", null);
    await mock.emit("agent", { type: "end", chatId: run.chatId, msgId: run.msgId, status: "stopped", error: null, notes: [] });
    return null;
  },
  agent_reply: (args: { chatId: string; id: string }) => {
    const run = runs.get(args.chatId);
    if (!run) throw "ответ уже закончился";
    if (!run.asks.some((a) => a.id === args.id) || !run.waiting) throw "на этот запрос уже ответили";
    const go = run.waiting;
    run.waiting = null;
    go();
    return null;
  },
};
