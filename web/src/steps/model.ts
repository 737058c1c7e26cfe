import type { AskRequest, Block, LiveRun } from "../chat/types";
import { isObject, shortText, str } from "./words";

// What the steps renderer draws, worked out from the blocks before anything is rendered: results
// and asks of each call, queued and corrected calls, reasoning sections and groups.

export type ReasoningPart = { kind: "text"; text: string } | { kind: "note"; text: string };

export type StepItem =
  | { kind: "text"; key: string; text: string; last: boolean }
  | { kind: "compaction"; key: string; summary: string }
  | { kind: "note"; key: string; text: string }
  | { kind: "reasoning"; key: string; parts: ReasoningPart[]; active: boolean }
  | { kind: "tool"; key: string; use: Block }
  | { kind: "server"; key: string; use: Block }
  | { kind: "group"; key: string; group: GroupKind; uses: Block[] };

export type GroupKind = "explore" | "bash";

export interface StepOptions {
  streaming: boolean;
  live?: LiveRun;
  showReasoning: boolean;
  groupExplore: boolean;
  groupCommands: boolean;
}

export interface StepPlan {
  items: StepItem[];
  /** The key of each call, unique in the answer (see `pairCalls`). */
  keys: Map<Block, string>;
  /** Results and asks by the key of their call. */
  results: Map<string, Block>;
  asks: Map<string, AskRequest>;
  /** The key of the running call. */
  runningKey: string | null;
  /** Of the calls with this id, the key of the first one still waiting for its result. */
  firstWaiting: (id: string) => string | undefined;
  /** Pending asks that belong to no call of these blocks, drawn after the steps. */
  orphanAsks: AskRequest[];
  corrected: Set<string>;
  /** The short name of the running call, for the queued notes. */
  runningName: string | null;
  /** Whether the "Продолжаю…" line shows. */
  continuing: boolean;
}

export const isResultBlock = (b: Block) => b.type === "tool_result" || (typeof b.type === "string" && b.type.endsWith("_tool_result"));

const useId = (b: Block): string | null => (typeof b.id === "string" ? b.id : null);

/** How the calls of an answer and their results belong together. */
export interface CallPairs {
  /** A key of each call unique in the answer: its id the first time the id is met. */
  keys: Map<Block, string>;
  /** The result of each call, by the call's key. */
  results: Map<string, Block>;
  /** For each id, the keys of its calls that have no result yet, in order. */
  waiting: Map<string, string[]>;
}

/**
 * Pairs each result with its call. Ids need not be unique: answers stored before calls got ids
 * of their own may repeat a server's "call_0" turn after turn, or hold empty ones. A result
 * answers the earliest call before it with its id that no earlier result answered, as a model
 * server answers calls in the order it made them.
 */
export function pairCalls(blocks: readonly Block[]): CallPairs {
  const keys = new Map<Block, string>();
  const results = new Map<string, Block>();
  const waiting = new Map<string, string[]>();
  const times = new Map<string, number>();
  blocks.forEach((b, i) => {
    if (!isObject(b)) return;
    if (b.type === "tool_use" || b.type === "server_tool_use") {
      const id = useId(b);
      if (id === null) return;
      const n = (times.get(id) ?? 0) + 1;
      times.set(id, n);
      const key = id !== "" && n === 1 ? id : `${id}#${i}`;
      keys.set(b, key);
      const list = waiting.get(id);
      if (list) list.push(key);
      else waiting.set(id, [key]);
    } else if (isResultBlock(b) && typeof b.tool_use_id === "string") {
      const key = waiting.get(b.tool_use_id)?.shift();
      if (key !== undefined) results.set(key, b);
    }
  });
  return { keys, results, waiting };
}
export const inputOf = (b: Block): Record<string, unknown> => (isObject(b.input) ? b.input : {});
export const metaOf = (r: Block | undefined): Record<string, unknown> => (r && isObject(r.meta) ? r.meta : {});

/** The text of a tool result: its string content, or its text parts one per line. */
export function resultText(r: Block | undefined): string {
  if (!r) return "";
  if (typeof r.content === "string") return r.content;
  if (Array.isArray(r.content)) {
    return r.content
      .map((c) => (isObject(c) && typeof c.text === "string" ? c.text : ""))
      .filter(Boolean)
      .join("\n");
  }
  return "";
}
export const isRefused = (r: Block | undefined) => !!r && metaOf(r).denied === true;
export const isFailed = (r: Block | undefined) => !!r && r.is_error === true && !isRefused(r);

/** Asks that have the fields a card needs; anything else is dropped. */
export function validAsks(live: LiveRun | undefined): AskRequest[] {
  const asks = live && Array.isArray(live.asks) ? live.asks : [];
  return asks.filter((a): a is AskRequest => isObject(a) && typeof a.id === "string" && typeof a.tool === "string");
}

/** The name a queued call shows for the call it waits behind. */
export function shortNameOf(use: Block): string {
  const input = inputOf(use);
  if (use.name === "Agent") {
    const d = str(input.description);
    return shortText(d ? `Исследование: ${d}` : "субагента");
  }
  const description = typeof input.description === "string" ? input.description.trim() : "";
  return shortText(description !== "" ? description : String(use.name ?? ""));
}

/** Failed Write and Edit calls (by key) that a later successful change of the same file made good. */
export function correctedCalls(blocks: readonly Block[], pairs: Pick<CallPairs, "keys" | "results">): Set<string> {
  const succeeded = new Set<string>();
  const corrected = new Set<string>();
  for (let i = blocks.length - 1; i >= 0; i--) {
    const b = blocks[i];
    if (b.type !== "tool_use" || (b.name !== "Write" && b.name !== "Edit")) continue;
    const id = pairs.keys.get(b);
    const r = id !== undefined ? pairs.results.get(id) : undefined;
    if (!r) continue;
    const input = inputOf(b);
    const paths = [str(input.file_path) ?? str(input.path), str(metaOf(r).path)].filter((p): p is string => p !== null);
    if (r.is_error !== true) paths.forEach((p) => succeeded.add(p));
    else if (!isRefused(r) && paths.some((p) => succeeded.has(p))) corrected.add(id!);
  }
  return corrected;
}

function groupKind(use: Block, result: Block | undefined, ask: AskRequest | undefined, o: StepOptions): GroupKind | null {
  if (ask || (result && result.is_error === true)) return null;
  if (o.groupExplore && (use.name === "Read" || use.name === "Glob" || use.name === "Grep")) return "explore";
  if (o.groupCommands && use.name === "Bash" && result && !isRefused(result) && str(metaOf(result).background) === null) return "bash";
  return null;
}

export function planSteps(input: readonly Block[], o: StepOptions): StepPlan {
  const blocks = (Array.isArray(input) ? input : []).filter((b): b is Block => isObject(b) && typeof b.type === "string");
  const pairs = pairCalls(blocks);
  const { keys, results } = pairs;
  // A question, the running mark and the live output name a call by its id: of the calls with
  // that id, they belong to the first one still waiting for its result, as calls run in order.
  const firstWaiting = (id: string) => pairs.waiting.get(id)?.[0];
  const asks = new Map<string, AskRequest>();
  const orphanAsks: AskRequest[] = [];
  for (const a of validAsks(o.live)) {
    const key = firstWaiting(a.id);
    if (key !== undefined) asks.set(key, a);
    else orphanAsks.push(a);
  }
  const corrected = correctedCalls(blocks, pairs);
  const running = o.live?.running ?? null;
  const runningKey = running !== null ? (firstWaiting(running) ?? null) : null;
  const runningUse = runningKey !== null ? blocks.find((b) => b.type === "tool_use" && keys.get(b) === runningKey) : undefined;

  // One pass over the blocks: a thinking block takes the notes and thinking blocks it absorbs, and
  // the loop skips past them, so they are never drawn twice.
  const drawn: (StepItem & { groupable?: GroupKind | null })[] = [];
  let firstThinkingSeen = false;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    const key = `b${i}`;
    switch (b.type) {
      case "text": {
        const text = typeof b.text === "string" ? b.text : "";
        if (text.trim() !== "") drawn.push({ kind: "text", key, text, last: o.streaming && i === blocks.length - 1 });
        break;
      }
      case "compaction":
        drawn.push({ kind: "compaction", key, summary: typeof b.summary === "string" ? b.summary : "" });
        break;
      case "note":
        drawn.push({ kind: "note", key, text: typeof b.text === "string" ? b.text : "" });
        break;
      case "thinking": {
        const parts: ReasoningPart[] = [{ kind: "text", text: typeof b.thinking === "string" ? b.thinking : "" }];
        let j = i + 1;
        for (;;) {
          let notes = 0;
          while (j < blocks.length && blocks[j].type === "note" && blocks[j].in_reasoning === true) {
            parts.push({ kind: "note", text: typeof blocks[j].text === "string" ? (blocks[j].text as string) : "" });
            j++;
            notes++;
          }
          if (notes > 0 && j < blocks.length && blocks[j].type === "thinking") {
            parts.push({ kind: "text", text: typeof blocks[j].thinking === "string" ? (blocks[j].thinking as string) : "" });
            j++;
            continue;
          }
          break;
        }
        const active = o.streaming && j === blocks.length;
        const hasNote = parts.some((p) => p.kind === "note");
        const hasText = parts.some((p) => p.kind === "text" && p.text.trim() !== "");
        const first = !firstThinkingSeen && hasText;
        if (hasText) firstThinkingSeen = true;
        const shown = (o.showReasoning || active || first || hasNote) && (hasNote || hasText || active);
        if (shown) drawn.push({ kind: "reasoning", key, parts, active });
        i = j - 1;
        break;
      }
      case "tool_use": {
        const id = keys.get(b);
        const result = id !== undefined ? results.get(id) : undefined;
        const ask = id !== undefined ? asks.get(id) : undefined;
        drawn.push({ kind: "tool", key: id ?? key, use: b, groupable: groupKind(b, result, ask, o) });
        break;
      }
      case "server_tool_use":
        drawn.push({ kind: "server", key: keys.get(b) ?? key, use: b });
        break;
      default:
        // Result blocks are drawn by their calls; blocks of unknown types are not drawn at all.
        break;
    }
  }

  const items: StepItem[] = [];
  for (let i = 0; i < drawn.length; ) {
    const d = drawn[i];
    const kind = d.kind === "tool" ? d.groupable : null;
    let j = i + 1;
    if (kind) while (j < drawn.length && drawn[j].kind === "tool" && drawn[j].groupable === kind) j++;
    if (kind && j - i > 1) {
      const uses = drawn.slice(i, j).map((x) => (x as { use: Block }).use);
      items.push({ kind: "group", key: `g-${d.key}`, group: kind, uses });
    } else {
      const { groupable: _, ...item } = d;
      items.push(item as StepItem);
      j = i + 1;
    }
    i = j;
  }

  const last = blocks[blocks.length - 1];
  return {
    items,
    keys,
    results,
    asks,
    runningKey,
    firstWaiting,
    orphanAsks,
    corrected,
    runningName: runningUse ? shortNameOf(runningUse) : null,
    continuing: o.streaming && !!last && isResultBlock(last) && running === null && asks.size === 0 && orphanAsks.length === 0,
  };
}
