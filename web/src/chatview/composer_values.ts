import type { LiveRun, LocalMessage } from "../chat/types";
import type { CostHistory } from "../composer/types";

// What the chat view tells the composer about the chat: the context in use, the spend of recent
// answers and the earlier questions.

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The live run's context, else the last answer's, else 0. */
export function contextUse(messages: readonly LocalMessage[], live: LiveRun | undefined): number {
  if (live && typeof live.context === "number") return live.context;
  const last = [...messages].reverse().find((m) => m.role === "assistant");
  return last && isObject(last.usage) ? num(last.usage.context) : 0;
}

/**
 * Over the last five answers of the model with input tokens: the mean calls per answer (input over
 * context, at least 1) and the mean output per call.
 */
export function costHistory(messages: readonly LocalMessage[], modelId: string | undefined): CostHistory | null {
  if (!modelId) return null;
  const recent = messages
    .filter((m) => m.role === "assistant" && m.model === modelId && isObject(m.usage) && num(m.usage.input) > 0)
    .slice(-5);
  if (recent.length === 0) return null;
  let calls = 0;
  let output = 0;
  for (const m of recent) {
    const u = m.usage as Record<string, unknown>;
    const context = num(u.context);
    const perAnswer = context > 0 ? Math.max(1, Math.round(num(u.input) / context)) : 1;
    calls += perAnswer;
    output += num(u.output) / perAnswer;
  }
  return {
    calls: Math.round((calls / recent.length) * 10) / 10,
    output: Math.round(output / recent.length),
    context: 0,
    cached: 0,
  };
}

/** The chat's questions for the composer's history: not blank and not a compaction. */
export function textHistory(messages: readonly LocalMessage[]): string[] {
  return messages.filter((m) => m.role === "user" && m.content.trim() !== "" && !m.content.startsWith("/compact")).map((m) => m.content);
}
