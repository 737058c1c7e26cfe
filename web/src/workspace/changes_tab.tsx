import { useState } from "react";
import { ChevronDown, ChevronRight, File, FilePlus } from "lucide-react";
import { baseName, displayPath } from "../lib/paths";
import { DiffView } from "./shared/diff_view";
import type { FileChange } from "./shared/file_changes";

// The files the agent changed in this chat, each with its diffs in the order of the edits.

export const NO_CHANGES = "Агент ещё не менял файлы в этом чате.";

/** A path inside the project folder without the folder; any other in its display form. */
export function projectRelative(path: string, root: string): string {
  const base = root.replace(/\/+$/, "");
  if (base && path.startsWith(base + "/")) return path.slice(base.length + 1);
  return displayPath(path);
}

function ChangeRow({ change, root }: { change: FileChange; root: string }) {
  const [open, setOpen] = useState(false);
  const Icon = change.created ? FilePlus : File;
  return (
    <li className="change-row">
      <button
        type="button"
        className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-soft"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={14} className="shrink-0 text-fg3" /> : <ChevronRight size={14} className="shrink-0 text-fg3" />}
        <Icon size={14} className="shrink-0 text-fg3" />
        <span className="shrink-0 font-medium">{baseName(change.path)}</span>
        <span className="min-w-0 flex-1 truncate text-xs text-fg3">{projectRelative(change.path, root)}</span>
        <span className="shrink-0 text-xs text-add-ink">+{change.added}</span>
        <span className="shrink-0 text-xs text-del-ink">−{change.removed}</span>
      </button>
      {open && (
        <div className="flex flex-col gap-2 px-2 pb-2">
          {change.diffs.map((d, i) => (
            <DiffView key={i} diff={d} />
          ))}
        </div>
      )}
    </li>
  );
}

export function ChangesTab({ changes, root }: { changes: readonly FileChange[]; root: string }) {
  if (changes.length === 0) return <p className="p-4 text-sm text-fg3">{NO_CHANGES}</p>;
  return (
    <ul className="changes-list flex flex-col p-2">
      {changes.map((c) => (
        <ChangeRow key={c.path} change={c} root={root} />
      ))}
    </ul>
  );
}
