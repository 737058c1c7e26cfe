import { useState, type JSX } from "react";
import { FileDiff, Undo2 } from "lucide-react";
import type { Block } from "../chat/types";
import { errorText, invoke } from "../lib/invoke";
import { addUndone, readJson, STORAGE_KEYS, writeJson } from "../lib/storage";
import { ConfirmDialog } from "../ui/confirm";
import { toast } from "../ui/toast";
import { changeTotals, fileChanges } from "../workspace/shared/file_changes";
import { files, isObject } from "./words";

// The line under a finished answer that changed files: how much changed, and a one-click undo.

export interface UndoStep {
  path: string;
  before: string | null;
  afterHash: unknown;
}

/** One step per successful change that the back end can take back, in block order. */
export function undoSteps(blocks: readonly Block[]): UndoStep[] {
  const steps: UndoStep[] = [];
  for (const b of Array.isArray(blocks) ? blocks : []) {
    if (!isObject(b) || b.type !== "tool_result" || b.is_error === true || !isObject(b.meta)) continue;
    const { undo, path } = b.meta;
    if (!isObject(undo) || typeof path !== "string") continue;
    steps.push({ path, before: typeof undo.before === "string" ? undo.before : null, afterHash: undo.afterHash });
  }
  return steps;
}

function undoneIds(): string[] {
  const stored = readJson<unknown>(STORAGE_KEYS.undone);
  return Array.isArray(stored) ? stored.filter((v): v is string => typeof v === "string") : [];
}

export function ChangeSummary({ blocks, onShow, msgId }: { blocks: Block[]; onShow?: () => void; msgId?: string }): JSX.Element | null {
  const [undoneHere, setUndoneHere] = useState(false);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const changes = fileChanges([blocks]);
  if (changes.length === 0) return null;
  const steps = undoSteps(blocks);
  const undone = undoneHere || (msgId !== undefined && undoneIds().includes(msgId));
  const { added, removed } = changeTotals(changes);
  const undo = async () => {
    setAsking(false);
    setBusy(true);
    try {
      const n = await invoke<number>("agent_undo", { steps });
      if (msgId !== undefined) writeJson(STORAGE_KEYS.undone, addUndone(undoneIds(), msgId));
      setUndoneHere(true);
      toast(`Отменено: ${files(typeof n === "number" ? n : steps.length)}`);
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div data-testid="change-summary" className="mt-2 flex items-center gap-2 rounded-xl border border-line px-3 py-2 text-sm">
      <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left text-fg2 hover:text-fg" title="Показать изменения" onClick={onShow}>
        <FileDiff size={14} className="shrink-0 text-fg3" />
        {undone ? (
          <span>Изменения отменены</span>
        ) : (
          <span>
            Изменено {files(changes.length)}{" "}
            <span className="font-mono text-xs">
              <span className="text-add-ink">+{added}</span> <span className="text-del-ink">−{removed}</span>
            </span>
          </span>
        )}
      </button>
      {!undone && steps.length === changes.length && (
        <button type="button" className="btn btn-sm btn-ghost" title="Вернуть файлы как было до этого ответа" disabled={busy} onClick={() => setAsking(true)}>
          <Undo2 size={14} /> Отменить
        </button>
      )}
      <ConfirmDialog open={asking} confirm="Да, вернуть" cancel="Нет" onAnswer={(yes) => (yes ? void undo() : setAsking(false))}>
        Вернуть {files(changes.length)} как было до этого ответа?
      </ConfirmDialog>
    </div>
  );
}
