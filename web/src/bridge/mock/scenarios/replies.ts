import type { Scenario } from "../mock_bridge";
import { agentHooks, agentScenario } from "./agent";

// Answers to the agent's questions and undos of its file changes. Every call is recorded; a test
// can make either command fail with a given text. A reply for a chat whose scripted run is live
// goes on to that run, so the run continues as after a real answer.

const replies: Record<string, unknown>[] = [];
const undos: Record<string, unknown>[] = [];
let replyError: string | null = null;
let undoError: string | null = null;

const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v));

export const repliesHooks = {
  /** The arguments of every `agent_reply`, in order. */
  replies: () => copy(replies),
  /** The arguments of every `agent_undo`, in order. */
  undos: () => copy(undos),
  /** Makes every later `agent_reply` fail with the text; null answers again. */
  failReply(text: string | null): void {
    replyError = text;
  },
  /** Makes every later `agent_undo` fail with the text; null answers again. */
  failUndo(text: string | null): void {
    undoError = text;
  },
  clear(): void {
    replies.length = 0;
    undos.length = 0;
    replyError = null;
    undoError = null;
  },
};

export const repliesScenario: Scenario = {
  agent_reply: (args: { chatId: string; id: string }, mock) => {
    replies.push(copy(args));
    if (replyError !== null) throw replyError;
    const pass = agentScenario.agent_reply;
    if (agentHooks.live().includes(args.chatId) && typeof pass === "function") return pass(args, mock);
    return null;
  },
  agent_undo: (args: { steps?: { path?: unknown }[] }) => {
    undos.push(copy(args));
    if (undoError !== null) throw undoError;
    const steps = Array.isArray(args?.steps) ? args.steps : [];
    return new Set(steps.map((s) => s?.path)).size;
  },
};
