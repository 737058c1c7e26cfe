import { useRef, useState, type ReactNode } from "react";
import {
  CalendarDays,
  ChevronDown,
  ChevronRight,
  Container,
  Folder,
  FolderPlus,
  FolderTree,
  House,
  LoaderCircle,
  MoreHorizontal,
  Plus,
  Server,
  Tags,
  Terminal,
  Check,
} from "lucide-react";
import type { LocalChat } from "../chat/types";
import { fileApi } from "../lib/api";
import { errorText } from "../lib/invoke";
import { baseName, displayPath } from "../lib/paths";
import { patchSettings, type ChatGroup } from "../lib/settings";
import { Menu, MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";
import { ChatRow } from "./chat_row";
import { colourHex, createGroup, deleteGroup, GROUP_COLOURS, GROUP_NAME_CHARS, updateGroup } from "./groups";
import { BLOCK_FIRST, folderKind, VIEW_LABELS, type ChatMark, type FolderKind, type GroupBlock, type ProjectBlock, type SidebarView } from "./views";
import { askConfirm } from "../ui/confirm";

// The pieces of the chat list: section headers with their tools, project and group blocks.

export interface ListContext {
  currentChatId: string | null;
  groups: readonly ChatGroup[];
  markOf(chatId: string): ChatMark;
  onOpen(chatId: string | null, folder?: string): void;
  openRemoteFolder(): Promise<string | null>;
}

export function Rows({ chats, ctx }: { chats: readonly LocalChat[]; ctx: ListContext }) {
  return (
    <ul className="chat-rows flex flex-col gap-px">
      {chats.map((c) => (
        <ChatRow key={c.id} chat={c} mark={ctx.markOf(c.id)} current={c.id === ctx.currentChatId} groups={ctx.groups} onOpen={ctx.onOpen} />
      ))}
    </ul>
  );
}

export function SectionHeader({ label, children }: { label: string; children?: ReactNode }) {
  return (
    <div className="section-header flex h-8 items-center gap-1 pl-2 pr-0.5 pt-2">
      <span className="label-caps min-w-0 flex-1 truncate">{label}</span>
      {children}
    </div>
  );
}

const VIEW_ICONS: Record<SidebarView, typeof FolderTree> = { projects: FolderTree, groups: Tags, time: CalendarDays };

/** "Открыть папку проекта" and "Вид списка", on the first section header of the list. */
export function SectionTools({ view, ctx }: { view: SidebarView; ctx: ListContext }) {
  const folderButton = useRef<HTMLButtonElement>(null);
  const viewButton = useRef<HTMLButtonElement>(null);
  const [menu, setMenu] = useState<"folder" | "view" | null>(null);
  const close = () => setMenu(null);
  const ViewIcon = VIEW_ICONS[view];
  const pickLocal = async () => {
    close();
    try {
      const folder = await fileApi.pickFolder();
      if (typeof folder === "string" && folder !== "") ctx.onOpen(null, folder);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  const pickRemote = async () => {
    close();
    try {
      const target = await ctx.openRemoteFolder();
      if (target) ctx.onOpen(null, target);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  return (
    <>
      <button
        ref={folderButton}
        type="button"
        className="icon-btn !size-7"
        title="Открыть папку проекта"
        aria-label="Открыть папку проекта"
        aria-expanded={menu === "folder"}
        onClick={() => setMenu(menu === "folder" ? null : "folder")}
      >
        <FolderPlus size={15} />
      </button>
      <Menu anchor={folderButton} open={menu === "folder"} onClose={close} width={240} placement="bottom-end">
        <MenuItem onSelect={() => void pickLocal()}>Папка на компьютере…</MenuItem>
        <MenuItem onSelect={() => void pickRemote()}>Сервер (SSH) или контейнер…</MenuItem>
      </Menu>
      <button
        ref={viewButton}
        type="button"
        className="icon-btn !size-7"
        title="Вид списка"
        aria-label="Вид списка"
        aria-expanded={menu === "view"}
        onClick={() => setMenu(menu === "view" ? null : "view")}
      >
        <ViewIcon size={15} />
      </button>
      <Menu anchor={viewButton} open={menu === "view"} onClose={close} width={200} placement="bottom-end">
        {(Object.keys(VIEW_LABELS) as SidebarView[]).map((v) => {
          const Icon = VIEW_ICONS[v];
          return (
            <MenuItem
              key={v}
              onSelect={() => {
                close();
                patchSettings({ sidebarView: v });
              }}
            >
              <Icon size={15} className="shrink-0 text-fg3" />
              <span className="flex-1">{VIEW_LABELS[v]}</span>
              {v === view && <Check size={15} aria-label="Выбран" />}
            </MenuItem>
          );
        })}
      </Menu>
    </>
  );
}

const FOLDER_ICONS: Record<FolderKind, typeof Folder> = { docker: Container, wsl: Terminal, ssh: Server, local: Folder, home: House };

/** What a folded block shows of its chats: a spinner for work going on, else a dot for a new answer. */
function FoldedMark({ chats, ctx }: { chats: readonly LocalChat[]; ctx: ListContext }) {
  const marks = chats.map((c) => ctx.markOf(c.id));
  if (marks.some((m) => m === "running" || m === "waiting")) {
    return <LoaderCircle size={13} className="folded-mark animate-spin text-fg3" role="img" aria-label="Агент работает" />;
  }
  if (marks.includes("unread")) return <span className="folded-mark size-2 rounded-full bg-fg" title="Новый ответ" />;
  return null;
}

export function ProjectBlockView({ block, ctx, folded, onFold }: { block: ProjectBlock; ctx: ListContext; folded: boolean; onFold(): void }) {
  const [more, setMore] = useState(false);
  const kind = folderKind(block.folder);
  const Icon = FOLDER_ICONS[kind];
  const name = kind === "home" ? "Домашняя папка" : baseName(block.folder);
  const shown = more ? block.chats : block.chats.slice(0, BLOCK_FIRST);
  const others = block.chats.length - BLOCK_FIRST;
  return (
    <div className="project-block" data-folder={block.folder} data-kind={kind}>
      <div className="group/block flex h-8 items-center rounded-lg pr-0.5 hover:bg-muted">
        <button
          type="button"
          className="block-header flex min-w-0 flex-1 items-center gap-2 self-stretch pl-2 text-left text-[13px] font-semibold text-fg"
          title={kind === "home" ? "~" : displayPath(block.folder)}
          aria-expanded={!folded}
          onClick={onFold}
        >
          <Icon size={15} className="shrink-0 text-fg3" />
          <span className="min-w-0 flex-1 truncate">{name}</span>
          {folded && <FoldedMark chats={block.chats} ctx={ctx} />}
        </button>
        <button
          type="button"
          className="icon-btn !size-7 opacity-0 focus-visible:opacity-100 group-hover/block:opacity-100"
          title="Новый чат в этой папке"
          aria-label="Новый чат в этой папке"
          onClick={() => ctx.onOpen(null, block.folder)}
        >
          <Plus size={15} />
        </button>
      </div>
      {!folded && (
        <div className="pl-3">
          <Rows chats={shown} ctx={ctx} />
          {others > 0 && (
            <button type="button" className="more-button h-7 pl-2 text-xs font-semibold text-fg3 hover:text-fg" onClick={() => setMore(!more)}>
              {more ? "Свернуть" : `Ещё ${others}`}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** A field for a group name: Enter gives the text, Escape gives up; leaving it does either. */
function NameField({
  initial,
  label,
  placeholder,
  keepOnLeave,
  onDone,
}: {
  initial: string;
  label: string;
  placeholder?: string;
  keepOnLeave: boolean;
  onDone(name: string | null): void;
}) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      autoFocus
      className="input !min-h-8 !rounded-lg !px-2 !py-1 !text-[13px]"
      aria-label={label}
      placeholder={placeholder}
      maxLength={GROUP_NAME_CHARS}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(keepOnLeave ? text : null)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(text);
        else if (e.key === "Escape") finish(null);
      }}
    />
  );
}

export function NewGroupField({ onClose }: { onClose(): void }) {
  return (
    <div className="px-1 py-1">
      <NameField
        initial=""
        label="Название группы"
        placeholder="Название группы — Enter"
        keepOnLeave={false}
        onDone={(name) => {
          if (name !== null) createGroup(name);
          onClose();
        }}
      />
    </div>
  );
}

export function GroupBlockView({ block, ctx, folded, onFold }: { block: GroupBlock; ctx: ListContext; folded: boolean; onFold(): void }) {
  const { group, chats } = block;
  const menuButton = useRef<HTMLButtonElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const remove = async () => {
    setMenuOpen(false);
    if (await askConfirm(`Удалить группу «${group.name}»? Чаты останутся — просто без группы.`, "Удалить")) deleteGroup(group.id);
  };
  return (
    <div className="group-block" data-group={group.id}>
      {renaming ? (
        <div className="px-1 py-0.5">
          <NameField
            initial={group.name}
            label="Название группы"
            keepOnLeave
            onDone={(name) => {
              setRenaming(false);
              if (name !== null) updateGroup(group.id, { name });
            }}
          />
        </div>
      ) : (
        <div className="group/block flex h-8 items-center rounded-lg pr-0.5 hover:bg-muted">
          <button
            type="button"
            className="block-header flex min-w-0 flex-1 items-center gap-2 self-stretch pl-2 text-left text-[13px] font-semibold text-fg"
            aria-expanded={!folded}
            onClick={onFold}
            onDoubleClick={() => setRenaming(true)}
          >
            <span className="group-dot size-2.5 shrink-0 rounded-full" style={{ background: colourHex(group.color) }} />
            <span className="min-w-0 flex-1 truncate">{group.name}</span>
            {folded && <FoldedMark chats={chats} ctx={ctx} />}
            <span className="group-count text-xs font-medium text-fg3">{chats.length}</span>
          </button>
          <button
            ref={menuButton}
            type="button"
            className={`icon-btn !size-7 ${menuOpen ? "" : "opacity-0 focus-visible:opacity-100 group-hover/block:opacity-100"}`}
            title={`Группа «${group.name}»`}
            aria-label={`Группа «${group.name}»`}
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <MoreHorizontal size={15} />
          </button>
          <Menu anchor={menuButton} open={menuOpen} onClose={() => setMenuOpen(false)} width={230} placement="bottom-end">
            <MenuItem
              onSelect={() => {
                setMenuOpen(false);
                setRenaming(true);
              }}
            >
              Переименовать
            </MenuItem>
            <div className="flex items-center justify-between px-3 py-2" role="group" aria-label="Цвет группы">
              {GROUP_COLOURS.map((c) => (
                <button
                  key={c.id}
                  type="button"
                  className={`swatch size-5 rounded-full ${c.id === group.color ? "ring-2 ring-fg ring-offset-2 ring-offset-[var(--surface)]" : ""}`}
                  style={{ background: c.hex }}
                  title={c.label}
                  aria-label={c.label}
                  aria-pressed={c.id === group.color}
                  onClick={() => updateGroup(group.id, { color: c.id })}
                />
              ))}
            </div>
            <MenuItem className="text-del-ink" onSelect={remove}>
              Удалить группу
            </MenuItem>
          </Menu>
        </div>
      )}
      {!folded && (
        <div className="pl-3">
          {chats.length === 0 ? (
            <p className="empty-group px-2 py-1 text-xs text-fg3">Пусто — чат сюда: меню «…» у чата → «Группа»</p>
          ) : (
            <Rows chats={chats} ctx={ctx} />
          )}
        </div>
      )}
    </div>
  );
}

export function FoldIcon({ open }: { open: boolean }) {
  return open ? <ChevronDown size={14} /> : <ChevronRight size={14} />;
}
