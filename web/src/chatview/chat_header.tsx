import { useRef, useState, type MouseEvent, type ReactNode } from "react";
import { bridge } from "../bridge/current";
import { useQuery } from "@tanstack/react-query";
import { Command, FolderTree, GitBranch, MoreHorizontal, SquareTerminal } from "lucide-react";
import { effectiveKeys, keysLabel } from "../frame/keys";
import { useSettings } from "../lib/settings";
import type { ChatController } from "../chat/use_chat";
import { errorText, invoke } from "../lib/invoke";
import { queryKeys } from "../lib/query";
import { toast } from "../ui/toast";
import { ModelPicker } from "../models/picker";
import { Menu, MenuItem } from "../ui/menu";
import { useWidth } from "./sizes";
import type { PaneTab } from "../workspace/pane";

// The chat's header: the model picker, the title from 720 pixels, the git branch of a local project
// folder from 860 pixels, and the chat's actions.

export const TITLE_MIN_WIDTH = 720;
export const BRANCH_MIN_WIDTH = 860;
const GIT_REFETCH_MS = 15_000;
const GIT_REUSE_MS = 5_000;

function BranchChip({ root }: { root: string }) {
  const status = useQuery({
    queryKey: queryKeys.gitStatus(root),
    queryFn: () => invoke<{ branch?: string | null }>("git_status", { root }),
    refetchInterval: GIT_REFETCH_MS,
    staleTime: GIT_REUSE_MS,
    retry: false,
  });
  const branch = status.data?.branch;
  if (!branch) return null;
  return (
    <span className="branch-chip pill flex max-w-48 items-center gap-1 truncate text-xs" title="Ветка git проекта">
      <GitBranch size={12} className="shrink-0" />
      <span className="truncate">{branch}</span>
    </span>
  );
}

/** The header moves the window when pressed anywhere but on its controls. */
function dragWindow(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as Element).closest("button, input, a, select, textarea, [role=menu]")) return;
  bridge.window.startDragging().catch(() => {});
}

export interface HeaderActions {
  onRename: (title: string) => void;
  onExport: () => void;
  onShare: () => void;
  onDelete: () => void;
}

/** The header's side-pane controls: the files button and, with changes, the changes pill. */
export interface PaneControls {
  tab: PaneTab | null;
  changed: { files: number; added: number; removed: number } | null;
  toggle: (tab: PaneTab) => void;
}

/** The frame's panels the header opens, when the frame offers them. */
export interface FrameTools {
  commandCentre?: () => void;
  terminal?: () => void;
}

/** A button's tooltip: its name and, while the command has keys, their label in brackets. */
function withKeys(name: string, keys: string): string {
  return keys ? `${name} (${keysLabel(keys)})` : name;
}

export function ChatHeader({ chat, pickerOpen, actions, start, onConnect, pane, tools }: {
  chat: ChatController;
  pane?: PaneControls;
  pickerOpen: number;
  actions: HeaderActions;
  start?: ReactNode;
  onConnect?: () => void;
  tools?: FrameTools;
}) {
  const keybindings = useSettings().keybindings;
  const header = useRef<HTMLElement>(null);
  const width = useWidth(header);
  const menuButton = useRef<HTMLButtonElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [renaming, setRenaming] = useState<{ chatId: string; text: string } | null>(null);
  const exists = chat.chatId !== null && !chat.loading;
  const cwd = chat.cwd;
  const editing = renaming && renaming.chatId === chat.chatId ? renaming : null;

  const finishRename = (save: boolean) => {
    if (!editing) return;
    setRenaming(null);
    if (save) actions.onRename(editing.text);
  };
  const pick = (run: () => void) => () => {
    setMenuOpen(false);
    run();
  };

  return (
    <header
      ref={header}
      className="chat-header flex h-14 shrink-0 items-center gap-3 border-b border-line px-4"
      data-drag-region=""
      onMouseDown={dragWindow}
    >
      {start}
      <ModelPicker models={chat.models} current={chat.model} onChange={chat.chooseModel} onConnect={onConnect ?? (() => {})} loading={chat.catalogLoading} openCounter={pickerOpen} />
      <div className="min-w-0 flex-1">
        {editing ? (
          <input
            autoFocus
            className="input w-full"
            aria-label="Название чата"
            value={editing.text}
            onChange={(e) => setRenaming({ ...editing, text: e.target.value })}
            onBlur={() => finishRename(true)}
            onKeyDown={(e) => {
              if (e.key === "Enter") finishRename(true);
              else if (e.key === "Escape") finishRename(false);
            }}
          />
        ) : (
          exists &&
          chat.messages.length > 0 &&
          width >= TITLE_MIN_WIDTH && <h1 className="chat-title truncate text-[15px] font-semibold">{chat.title}</h1>
        )}
      </div>
      {exists && cwd && !cwd.includes("://") && width >= BRANCH_MIN_WIDTH && <BranchChip root={cwd} />}
      {tools?.commandCentre && (
        <button
          type="button"
          className="icon-btn"
          title={withKeys("Командный центр", effectiveKeys("search", keybindings))}
          aria-label="Командный центр"
          onClick={tools.commandCentre}
        >
          <Command size={18} />
        </button>
      )}
      {pane?.changed && (
        <button
          type="button"
          className={`changes-pill pill flex shrink-0 items-center gap-1 text-xs ${pane.tab === "changes" ? "pill-on" : ""}`}
          title="Изменения"
          aria-pressed={pane.tab === "changes"}
          onClick={() => pane.toggle("changes")}
        >
          {pane.changed.files}
          <span className="text-add-ink">+{pane.changed.added}</span>
          <span className="text-del-ink">−{pane.changed.removed}</span>
        </button>
      )}
      {pane && (
        <button
          type="button"
          className="icon-btn files-button"
          title="Файлы проекта"
          aria-label="Файлы проекта"
          aria-pressed={pane.tab === "files"}
          onClick={() => pane.toggle("files")}
        >
          <FolderTree size={18} />
        </button>
      )}
      {tools?.terminal && (
        <button
          type="button"
          className="icon-btn"
          title={withKeys("Терминал", effectiveKeys("terminal", keybindings))}
          aria-label="Терминал"
          onClick={tools.terminal}
        >
          <SquareTerminal size={18} />
        </button>
      )}
      {exists && (
        <>
          <button
            ref={menuButton}
            type="button"
            className="icon-btn"
            title="Действия с чатом"
            aria-label="Действия с чатом"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <MoreHorizontal size={18} />
          </button>
          <Menu anchor={menuButton} open={menuOpen} onClose={() => setMenuOpen(false)} placement="bottom-end" width={220}>
            <MenuItem onSelect={pick(() => setRenaming({ chatId: chat.chatId!, text: chat.title }))}>Переименовать</MenuItem>
            <MenuItem onSelect={pick(() => void chat.togglePin().catch((e: unknown) => toast(errorText(e), "error")))}>{chat.pinned ? "Открепить" : "Закрепить"}</MenuItem>
            <MenuItem onSelect={pick(actions.onExport)}>Сохранить в Markdown…</MenuItem>
            <MenuItem onSelect={pick(actions.onShare)}>Поделиться ссылкой…</MenuItem>
            <div className="my-1 border-t border-line" role="separator" />
            <MenuItem className="text-del-ink" onSelect={pick(actions.onDelete)}>
              Удалить
            </MenuItem>
          </Menu>
        </>
      )}
    </header>
  );
}
