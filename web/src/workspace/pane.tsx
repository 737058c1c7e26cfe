import { useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { X } from "lucide-react";
import { PANE_WIDTH, readPaneWidth, STORAGE_KEYS, writeString } from "../lib/storage";
import { ChangesTab } from "./changes_tab";
import { FilesTab } from "./files_tab";
import { GitTab } from "./git_tab";
import type { ComposerOps, FileRequest, PaneTab } from "./pane_types";
import { changeTotals, type FileChange } from "./shared/file_changes";

// The side pane at the right of the chat view: the chat's changes, the project's git and files.

export type { ComposerOps, FileRequest, PaneTab } from "./pane_types";

/** Totals after the tab name; an empty text when nothing changed. */
export function totalsText(changes: readonly FileChange[]): { added: number; removed: number } | null {
  if (changes.length === 0) return null;
  return changeTotals(changes);
}

function useDragWidth(): [number, (e: ReactPointerEvent) => void] {
  const [width, setWidth] = useState(readPaneWidth);
  const start = (e: ReactPointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = width;
    let last = startWidth;
    const move = (ev: PointerEvent) => {
      last = Math.min(PANE_WIDTH.max, Math.max(PANE_WIDTH.min, startWidth + (startX - ev.clientX)));
      setWidth(last);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      document.body.style.cursor = "";
      writeString(STORAGE_KEYS.paneWidth, String(Math.round(last)));
    };
    document.body.style.cursor = "col-resize";
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return [width, start];
}

export function SidePane({ tab, root, changes, onTab, onClose, composer, file }: {
  tab: PaneTab;
  root: string;
  changes: readonly FileChange[];
  onTab: (tab: PaneTab) => void;
  onClose: () => void;
  composer: ComposerOps | null;
  file: FileRequest | null;
}) {
  const [width, startDrag] = useDragWidth();
  const pane = useRef<HTMLElement>(null);
  const totals = totalsText(changes);
  const tabButton = (id: PaneTab, label: ReactNode, name: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === id}
      data-tab={id}
      className={`pane-tab flex items-center gap-1 rounded-md px-2.5 py-1 text-sm ${tab === id ? "bg-muted font-medium text-fg" : "text-fg2 hover:bg-soft"}`}
      title={name}
      onClick={() => onTab(id)}
    >
      {label}
    </button>
  );
  let body: ReactNode;
  if (tab === "changes") body = <ChangesTab changes={changes} root={root} />;
  else if (tab === "git") body = <GitTab key={root} root={root} />;
  else body = <FilesTab key={`${root}\n${file?.seq ?? 0}`} root={root} composer={composer} file={file} />;
  return (
    <aside
      ref={pane}
      className="side-pane relative flex h-full shrink-0 flex-col border-l border-line bg-bg"
      style={{ width, maxWidth: "60%" }}
      aria-label="Панель проекта"
    >
      <div
        className="pane-handle absolute inset-y-0 -left-1 z-10 w-2 cursor-col-resize"
        role="separator"
        aria-orientation="vertical"
        title="Изменить ширину панели"
        aria-label="Изменить ширину панели"
        onPointerDown={startDrag}
      />
      <div className="flex h-14 shrink-0 items-center gap-1 border-b border-line px-3" role="tablist">
        {tabButton(
          "changes",
          <>
            Изменения
            {totals && (
              <>
                <span className="text-xs text-add-ink">+{totals.added}</span>
                <span className="text-xs text-del-ink">−{totals.removed}</span>
              </>
            )}
          </>,
          "Изменения",
        )}
        {tabButton("git", "Git", "Git")}
        {tabButton("files", "Файлы", "Файлы")}
        <div className="flex-1" />
        <button type="button" className="icon-btn" title="Закрыть панель" aria-label="Закрыть панель" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      <div className="pane-body min-h-0 flex-1 overflow-y-auto">{body}</div>
    </aside>
  );
}
