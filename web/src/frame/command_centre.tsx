import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { FileText, MessageSquare, Search, Zap } from "lucide-react";
import { localChatsQuery } from "../chat/chat_api";
import type { LocalChat } from "../chat/types";
import { editorsQuery, fsFindQuery } from "../lib/query";
import { baseName } from "../lib/paths";
import { Overlay } from "../ui/overlay";
import { centreActions, editorsOf, matchActions, type CentreTarget } from "./actions";

// The command centre: one field over actions, chats and the project's files, in four tabs.

export const CENTRE_TABS = [
  { id: "all", title: "Всё" },
  { id: "actions", title: "Действия" },
  { id: "chats", title: "Чаты" },
  { id: "files", title: "Файлы" },
] as const;

export type CentreTab = (typeof CENTRE_TABS)[number]["id"];

export const FILES_HINT = "Наберите хотя бы две буквы имени файла";
export const NOTHING_FOUND = "Ничего не нашлось";
export const FILE_LIMIT = 30;

// The tab chosen last stays for the next opening.
let lastTab: CentreTab = "all";

interface Item {
  key: string;
  section: string;
  kind: "action" | "chat" | "file";
  title: string;
  detail?: string;
  hint?: string;
  run: () => void;
}

function CentreBody({ onClose, target }: { onClose: () => void; target: CentreTarget }) {
  const [text, setText] = useState("");
  const [tab, setTabState] = useState<CentreTab>(lastTab);
  const [selected, setSelected] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const q = text.trim().toLowerCase();
  const folder = target.folder();

  const setTab = (next: CentreTab) => {
    lastTab = next;
    setTabState(next);
  };

  useEffect(() => input.current?.focus(), []);
  useEffect(() => setSelected(0), [q, tab]);

  const wantChats = tab === "all" || tab === "chats";
  const wantFiles = (tab === "all" || tab === "files") && q.length >= 2 && folder !== null;
  const chats = useQuery({ ...localChatsQuery(text.trim()), enabled: wantChats });
  const editors = useQuery({ ...editorsQuery(), enabled: folder !== null });
  const files = useQuery({ ...fsFindQuery(folder ?? "", q, FILE_LIMIT), enabled: wantFiles, retry: false });

  const items = useMemo(() => {
    const out: Item[] = [];
    const run = (f: () => void) => () => {
      onClose();
      f();
    };
    if (tab === "all" || tab === "actions") {
      const limit = tab === "actions" ? 50 : q ? 6 : 8;
      for (const a of matchActions(centreActions(target, editorsOf(editors.data)), q).slice(0, limit)) {
        out.push({ key: `a:${a.id}`, section: "Действия", kind: "action", title: a.title, hint: a.hint, run: run(a.run) });
      }
    }
    if (wantChats) {
      const limit = tab === "chats" ? 50 : 6;
      for (const c of ((chats.data ?? []) as LocalChat[]).slice(0, limit)) {
        out.push({
          key: `c:${c.id}`,
          section: q ? "Чаты" : "Недавние чаты",
          kind: "chat",
          title: c.title || "Новый чат",
          detail: c.cwd ? baseName(c.cwd) : undefined,
          run: run(() => target.openChat(c.id)),
        });
      }
    }
    if (wantFiles && folder) {
      const limit = tab === "files" ? FILE_LIMIT : 8;
      const found = Array.isArray(files.data) ? files.data.filter((p): p is string => typeof p === "string") : [];
      for (const rel of found.slice(0, limit)) {
        out.push({
          key: `f:${rel}`,
          section: "Файлы",
          kind: "file",
          title: baseName(rel),
          detail: rel,
          run: run(() => target.openFile(`${folder.replace(/\/+$/, "")}/${rel}`)),
        });
      }
    }
    return out;
  }, [tab, q, target, editors.data, chats.data, files.data, wantChats, wantFiles, folder, onClose]);

  const current = Math.min(selected, Math.max(0, items.length - 1));

  useEffect(() => {
    const el = list.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (el && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "nearest" });
  }, [current, items.length]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Tab") {
      e.preventDefault();
      const i = CENTRE_TABS.findIndex((t) => t.id === tab);
      const n = CENTRE_TABS.length;
      setTab(CENTRE_TABS[(i + (e.shiftKey ? n - 1 : 1)) % n].id);
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      if (items.length) setSelected((current + 1) % items.length);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      if (items.length) setSelected((current - 1 + items.length) % items.length);
    } else if (e.key === "Enter") {
      e.preventDefault();
      items[current]?.run();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  const searching = items.length === 0 && wantFiles && files.isFetching;
  const empty = tab === "files" && q.length < 2 ? FILES_HINT : searching ? "Ищу…" : NOTHING_FOUND;
  let lastSection = "";

  return (
    <Overlay
      onClose={onClose}
      label="Командный центр"
      className="centre-overlay items-start px-4 pt-[12vh]"
      panelClassName="command-centre max-h-[70vh] max-w-[640px] flex-col overflow-hidden"
      focusablePanel={false}
    >
      <div className="flex items-center gap-2 border-b border-line px-4">
        <Search size={16} className="shrink-0 text-fg3" />
        <input
          ref={input}
          className="h-12 min-w-0 flex-1 bg-transparent text-[15px] text-fg outline-none placeholder:text-fg3"
          placeholder="Действие, чат или файл проекта"
          aria-label="Действие, чат или файл проекта"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
      <div className="flex gap-1 border-b border-line px-3 py-2" role="tablist">
        {CENTRE_TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === tab}
            tabIndex={-1}
            className={`centre-tab rounded-lg px-2.5 py-1 text-sm ${t.id === tab ? "bg-muted font-semibold text-fg" : "text-fg2 hover:bg-soft"}`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => setTab(t.id)}
          >
            {t.title}
          </button>
        ))}
      </div>
      <div ref={list} className="min-h-0 flex-1 overflow-y-auto p-2" role="listbox" aria-label="Найденное">
        {items.length === 0 && <p className="centre-empty px-3 py-6 text-center text-sm text-fg3">{empty}</p>}
        {items.map((item, i) => {
          const header = item.section !== lastSection ? item.section : null;
          lastSection = item.section;
          const Icon = item.kind === "action" ? Zap : item.kind === "chat" ? MessageSquare : FileText;
          return (
            <div key={item.key}>
              {header && <div className="centre-section px-3 pb-1 pt-2 text-xs font-semibold text-fg3">{header}</div>}
              <div
                role="option"
                aria-selected={i === current}
                data-kind={item.kind}
                className={`centre-item flex cursor-pointer items-center gap-3 rounded-lg px-3 py-2 text-sm ${i === current ? "bg-muted" : ""}`}
                onMouseMove={() => {
                  if (i !== current) setSelected(i);
                }}
                onMouseDown={(e) => e.preventDefault()}
                onClick={item.run}
              >
                <Icon size={15} className="shrink-0 text-fg3" />
                <span className="centre-title min-w-0 truncate text-fg">{item.title}</span>
                {item.detail && <span className="centre-detail min-w-0 flex-1 truncate text-xs text-fg3">{item.detail}</span>}
                {!item.detail && <span className="flex-1" />}
                {item.hint && item.hint !== "—" && <kbd className="centre-hint shrink-0 text-xs text-fg3">{item.hint}</kbd>}
              </div>
            </div>
          );
        })}
      </div>
      <div className="centre-footer flex gap-4 border-t border-line px-4 py-2 text-xs text-fg3">
        <span>↑↓ выбрать</span>
        <span>Enter выполнить</span>
        <span>Tab раздел</span>
        <span>Esc закрыть</span>
      </div>
    </Overlay>
  );
}

/** The command centre while `open`; every opening starts with an empty field on the last tab. */
export function CommandCentre({ open, onClose, target }: { open: boolean; onClose: () => void; target: CentreTarget }) {
  if (!open) return null;
  return <CentreBody onClose={onClose} target={target} />;
}
