import type { Block } from "../../chat/types";

// The files an agent changed, one entry per path, gathered from the answers' Write and Edit results.

export interface FileChange {
  path: string;
  created: boolean;
  added: number;
  removed: number;
  /** Unified diffs, in the order of the edits. */
  diffs: string[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/**
 * The changes made by the given answers, each a list of blocks, in message order. A result counts
 * when it did not fail, answers a Write or Edit of the same answer and carries a diff text.
 */
export function fileChanges(answers: readonly (readonly Block[] | null | undefined)[]): FileChange[] {
  const byPath = new Map<string, FileChange>();
  for (const blocks of answers) {
    if (!Array.isArray(blocks)) continue;
    const uses = new Map<string, Block>();
    for (const b of blocks) {
      if (isObject(b) && b.type === "tool_use" && (b.name === "Write" || b.name === "Edit") && typeof b.id === "string") uses.set(b.id, b as Block);
    }
    for (const b of blocks) {
      if (!isObject(b) || b.type !== "tool_result" || b.is_error === true) continue;
      const use = typeof b.tool_use_id === "string" ? uses.get(b.tool_use_id) : undefined;
      const meta = b.meta;
      if (!use || !isObject(meta) || typeof meta.diff !== "string") continue;
      const input = isObject(use.input) ? use.input : {};
      const path = typeof meta.path === "string" ? meta.path : typeof input.file_path === "string" ? input.file_path : "";
      let change = byPath.get(path);
      if (!change) {
        change = { path, created: meta.created === true, added: 0, removed: 0, diffs: [] };
        byPath.set(path, change);
      }
      change.added += count(meta.added);
      change.removed += count(meta.removed);
      change.diffs.push(meta.diff);
    }
  }
  return [...byPath.values()];
}

/** The added and removed lines over all changes. */
export function changeTotals(changes: readonly FileChange[]): { added: number; removed: number } {
  return changes.reduce((t, c) => ({ added: t.added + c.added, removed: t.removed + c.removed }), { added: 0, removed: 0 });
}
