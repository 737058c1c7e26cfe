import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { Archive, PanelLeftClose, Plus, Search, SquarePen, X } from "lucide-react";
import { bridge } from "../bridge/current";
import { localChatsQuery } from "../chat/chat_api";
import type { LocalChat } from "../chat/types";
import { modKey } from "../lib/platform";
import { useSettings } from "../lib/settings";
import { readSidebarWidth, SIDEBAR_WIDTH, STORAGE_KEYS, writeString } from "../lib/storage";
import { AccountCard } from "./account_card";
import { useMarkSets } from "./marks";
import { GroupBlockView, NewGroupField, ProjectBlockView, Rows, SectionHeader, SectionTools, type ListContext } from "./sections";
import { UpdateCard } from "./update_card";
import "./sidebar.css";
import {
  chatMark,
  daySections,
  groupBlocks,
  pinnedOf,
  projectBlocks,
  PINNED_LABEL,
  splitArchived,
  type GroupBlock,
  type ProjectBlock,
  type Section,
  type SidebarView,
} from "./views";

/** What the frame can ask of the sidebar. */
export type SidebarHandle = { focusSearch(): void };

export type SidebarProps = {
  /** The chat on screen; null for a new chat. */
  currentChatId: string | null;
  /** Opens a chat, or a new chat (null) in `folder` when one is given. */
  onOpen(chatId: string | null, folder?: string): void;
  /** Collapses the sidebar (or closes the drawer). */
  onToggle(): void;
  /** Opens the settings dialog at a section ("general", "models", …). */
  onOpenSettings(section: string): void;
  /** The remote-folder dialog: the chosen project URI, or null when cancelled. */
  openRemoteFolder(): Promise<string | null>;
};

export const SEARCH_DELAY_MS = 200;
export const EMPTY_TEXT = "Здесь появятся ваши чаты. Начните новый — он сохранится на этом компьютере.";

const clampWidth = (w: number) => Math.min(SIDEBAR_WIDTH.max, Math.max(SIDEBAR_WIDTH.min, w));

/** The header moves the window when pressed anywhere but on its controls. */
function dragWindow(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0 || (e.target as Element).closest("button, input, a, [role=menu]")) return;
  bridge.window.startDragging().catch(() => {});
}

/** The handle on the right edge: the width follows the pointer and is stored, rounded, on release. */
function WidthHandle({ width, onWidth }: { width: number; onWidth(w: number): void }) {
  const drag = useRef<{ x: number; width: number; last: number } | null>(null);
  const down = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, width, last: width };
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    d.last = clampWidth(d.width + e.clientX - d.x);
    onWidth(d.last);
  };
  const up = () => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    const w = Math.round(d.last);
    onWidth(w);
    writeString(STORAGE_KEYS.sidebarWidth, String(w));
  };
  return (
    <div
      className="sidebar-handle absolute inset-y-0 -right-1 z-10 w-2 cursor-col-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label="Ширина боковой панели"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
    />
  );
}

type ListModel =
  | { kind: "days"; days: Section[] }
  | { kind: "projects"; pinned: LocalChat[]; projects: ProjectBlock[] }
  | { kind: "groups"; pinned: LocalChat[]; blocks: GroupBlock[]; ungrouped: LocalChat[] };

interface ListProps {
  q: string;
  searching: boolean;
  view: SidebarView;
  ctx: ListContext;
  onResult(chats: LocalChat[]): void;
}

function ChatList({ q, searching: asked, view, ctx, onResult }: ListProps) {
  const query = useQuery({ ...localChatsQuery(q), placeholderData: keepPreviousData });
  // While the answer to a new search text is on its way the list shows the last answer, laid out
  // as it was: cut into days by the search while it was the full list, a long list would be built
  // twice, once only to be thrown away.
  const [searching, setSearching] = useState(asked);
  if (!query.isPlaceholderData && searching !== asked) setSearching(asked);
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const [archiveOpen, setArchiveOpen] = useState(false);
  const [addingGroup, setAddingGroup] = useState(false);
  const { listed, archived } = useMemo(() => splitArchived(query.data ?? []), [query.data]);
  useEffect(() => onResult(listed), [listed, onResult]);
  const groups = ctx.groups;
  // The cut into sections is redone only when the list, the view or the groups change.
  const model = useMemo((): ListModel => {
    if (searching || view === "time") return { kind: "days", days: daySections(listed) };
    const pinned = pinnedOf(listed);
    if (view === "projects") return { kind: "projects", pinned, projects: projectBlocks(listed) };
    return { kind: "groups", pinned, ...groupBlocks(listed, groups) };
  }, [listed, view, searching, groups]);

  if (query.isPending) return <p className="list-state px-3 py-2 text-[13px] text-fg3">Загружаю чаты…</p>;
  if (query.isError) {
    return <p className="list-state selectable px-3 py-2 text-[13px] text-del-ink">{`Не удалось прочитать чаты: ${query.error.message}`}</p>;
  }

  const fold = (key: string) => () =>
    setFolded((prev) => {
      const next = new Set(prev);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  // The tools go on the first section header only, and never during a search.
  let toolsPlaced = searching;
  const tools = () => {
    if (toolsPlaced) return null;
    toolsPlaced = true;
    return <SectionTools view={view} ctx={ctx} />;
  };

  const sections = [];
  if (listed.length === 0) {
    sections.push(
      <p key="empty" className="list-state px-3 py-2 text-[13px] text-fg3">
        {searching ? "Ничего не нашлось." : EMPTY_TEXT}
      </p>,
    );
  } else if (model.kind === "days") {
    for (const s of model.days) {
      sections.push(
        <section key={"d:" + s.label} className="list-section" data-section={s.label}>
          <SectionHeader label={s.label}>{tools()}</SectionHeader>
          <Rows chats={s.chats} ctx={ctx} />
        </section>,
      );
    }
  } else {
    const pinned = model.pinned;
    if (pinned.length > 0) {
      sections.push(
        <section key="pinned" className="list-section" data-section={PINNED_LABEL}>
          <SectionHeader label={PINNED_LABEL}>{tools()}</SectionHeader>
          <Rows chats={pinned} ctx={ctx} />
        </section>,
      );
    }
    if (model.kind === "projects") {
      const blocks = model.projects;
      if (blocks.length > 0) {
        sections.push(
          <section key="projects" className="list-section" data-section="Проекты">
            <SectionHeader label="Проекты">{tools()}</SectionHeader>
            {blocks.map((b) => (
              <ProjectBlockView key={b.folder} block={b} ctx={ctx} folded={folded.has("p:" + b.folder)} onFold={fold("p:" + b.folder)} />
            ))}
          </section>,
        );
      }
    } else {
      const { blocks, ungrouped } = model;
      sections.push(
        <section key="groups" className="list-section" data-section="Группы">
          <SectionHeader label="Группы">
            <button type="button" className="icon-btn !size-7" title="Новая группа" aria-label="Новая группа" onClick={() => setAddingGroup(true)}>
              <Plus size={15} />
            </button>
            {tools()}
          </SectionHeader>
          {addingGroup && <NewGroupField onClose={() => setAddingGroup(false)} />}
          {blocks.length === 0 && !addingGroup && (
            <p className="px-2 py-1 text-xs text-fg3">Групп пока нет: «+» справа или меню «…» у чата → «Группа».</p>
          )}
          {blocks.map((b) => (
            <GroupBlockView key={b.group.id} block={b} ctx={ctx} folded={folded.has("g:" + b.group.id)} onFold={fold("g:" + b.group.id)} />
          ))}
        </section>,
      );
      if (ungrouped.length > 0) {
        sections.push(
          <section key="ungrouped" className="list-section" data-section="Без группы">
            <SectionHeader label="Без группы" />
            <Rows chats={ungrouped} ctx={ctx} />
          </section>,
        );
      }
    }
  }

  return (
    <>
      {sections}
      {!searching && archived.length > 0 && (
        <section className="list-section archive pt-2">
          <button
            type="button"
            className="archive-button flex h-8 w-full items-center gap-2 rounded-lg px-2 text-left text-[13px] font-semibold text-fg3 hover:bg-muted hover:text-fg"
            aria-expanded={archiveOpen}
            onClick={() => setArchiveOpen(!archiveOpen)}
          >
            <Archive size={15} />
            {`Архив · ${archived.length}`}
          </button>
          {archiveOpen && (
            <div className="pl-3">
              <Rows chats={archived} ctx={ctx} />
            </div>
          )}
        </section>
      )}
    </>
  );
}

export const Sidebar = forwardRef<SidebarHandle, SidebarProps>(function Sidebar(props, ref) {
  const { currentChatId, onOpen, onToggle, onOpenSettings, openRemoteFolder } = props;
  const settings = useSettings();
  const marks = useMarkSets();
  const [width, setWidth] = useState(readSidebarWidth);
  const [searchOpen, setSearchOpen] = useState(false);
  const [text, setText] = useState("");
  const [q, setQ] = useState("");
  const searchField = useRef<HTMLInputElement>(null);
  const result = useRef<LocalChat[]>([]);

  useImperativeHandle(ref, () => ({
    focusSearch() {
      setSearchOpen(true);
      searchField.current?.focus();
    },
  }));
  useEffect(() => {
    if (searchOpen) searchField.current?.focus();
  }, [searchOpen]);
  useEffect(() => {
    if (text === q) return;
    const timer = setTimeout(() => setQ(text), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, q]);

  const closeSearch = () => {
    setSearchOpen(false);
    setText("");
    setQ("");
  };
  const onResult = useCallback((chats: LocalChat[]) => {
    result.current = chats;
  }, []);

  const ctx: ListContext = {
    currentChatId,
    groups: settings.groups,
    markOf: (id) => chatMark(id, currentChatId, marks.waiting, marks.running, (c) => marks.unread.has(c)),
    onOpen,
    openRemoteFolder,
  };
  const searching = q.trim() !== "";

  return (
    <aside className="sidebar relative flex h-full shrink-0 flex-col bg-side" style={{ width }} aria-label="Боковая панель">
      <div className="sidebar-header flex h-12 shrink-0 items-center px-2" data-drag-region="" onMouseDown={dragWindow}>
        <button
          type="button"
          className="icon-btn ml-auto !size-8"
          title={`Свернуть панель (${modKey}\\)`}
          aria-label="Свернуть боковую панель"
          onClick={onToggle}
        >
          <PanelLeftClose size={17} />
        </button>
      </div>
      <div className="flex shrink-0 flex-col gap-0.5 px-2 pb-1">
        <button
          type="button"
          className="new-chat flex h-9 items-center gap-2 rounded-lg px-2 text-left text-[13px] font-semibold text-fg hover:bg-muted"
          onClick={() => onOpen(null)}
        >
          <SquarePen size={16} className="shrink-0" />
          <span className="flex-1">Новый чат</span>
          <kbd className="rounded border border-line px-1 font-sans text-[10px] font-medium text-fg3">{`${modKey}N`}</kbd>
        </button>
        {searchOpen ? (
          <div className="flex h-9 items-center gap-1 rounded-lg border border-line bg-surface pl-2">
            <Search size={15} className="shrink-0 text-fg3" />
            <input
              ref={searchField}
              className="search-field min-w-0 flex-1 bg-transparent text-[13px] outline-none placeholder:text-fg3"
              placeholder="Поиск по чатам"
              aria-label="Поиск по чатам"
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.stopPropagation();
                  closeSearch();
                } else if (e.key === "Enter") {
                  const first = result.current[0];
                  if (first) onOpen(first.id);
                }
              }}
            />
            <button type="button" className="icon-btn !size-7" title="Закрыть поиск" aria-label="Закрыть поиск" onClick={closeSearch}>
              <X size={15} />
            </button>
          </div>
        ) : (
          <button
            type="button"
            className="open-search flex h-9 items-center gap-2 rounded-lg px-2 text-left text-[13px] font-semibold text-fg hover:bg-muted"
            onClick={() => setSearchOpen(true)}
          >
            <Search size={16} className="shrink-0" />
            Поиск чатов
          </button>
        )}
      </div>
      <nav className="chat-list min-h-0 flex-1 overflow-y-auto px-2 pb-2" aria-label="Чаты">
        <ChatList q={q} searching={searching} view={settings.sidebarView} ctx={ctx} onResult={onResult} />
      </nav>
      <UpdateCard />
      <AccountCard onOpenSettings={onOpenSettings} />
      <WidthHandle width={width} onWidth={setWidth} />
    </aside>
  );
});
