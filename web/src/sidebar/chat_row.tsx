import { memo, useRef, useState } from "react";
import { Check, LoaderCircle } from "lucide-react";
import type { LocalChat } from "../chat/types";
import type { ChatGroup } from "../lib/settings";
import { Menu, MenuItem } from "../ui/menu";
import { changeChat, deleteChat, markUnread } from "./chat_actions";
import { colourHex, createGroup, GROUP_NAME_CHARS } from "./groups";
import { chatTitle, type ChatMark } from "./views";

// One chat of the sidebar: its mark, its title (renamed in place on a double click) and its menu.

export interface ChatRowProps {
  chat: LocalChat;
  mark: ChatMark;
  current: boolean;
  groups: readonly ChatGroup[];
  onOpen(chatId: string | null): void;
}

export const ChatRow = memo(function ChatRow({ chat, mark, current, groups, onOpen }: ChatRowProps) {
  const menuButton = useRef<HTMLButtonElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [renaming, setRenamingState] = useState<string | null>(null);
  // The field may report leaving after Enter has already ended the edit: one ending per edit.
  const editing = useRef(false);
  const setRenaming = (text: string | null) => {
    editing.current = text !== null;
    setRenamingState(text);
  };
  const [newGroup, setNewGroup] = useState<string | null>(null);
  const title = chatTitle(chat);
  const group = chat.group ? groups.find((g) => g.id === chat.group) : undefined;

  const finishRename = (save: boolean) => {
    if (renaming === null || !editing.current) return;
    const text = renaming.trim();
    setRenaming(null);
    if (save && text !== "" && text !== chat.title) void changeChat(chat.id, { title: text });
  };
  const closeMenu = () => {
    setMenuOpen(false);
    setNewGroup(null);
  };
  const pick = (run: () => void) => () => {
    closeMenu();
    run();
  };
  const chooseGroup = (id: string) => void changeChat(chat.id, { group: chat.group === id ? undefined : id });
  const addGroup = () => {
    const made = newGroup === null ? null : createGroup(newGroup);
    closeMenu();
    if (made) void changeChat(chat.id, { group: made.id });
  };
  const remove = async () => {
    if ((await deleteChat(chat)) && current) onOpen(null);
  };

  let lead;
  if (mark === "waiting") lead = <span className="chat-mark-waiting size-2 rounded-full bg-spark" title="Ждёт вашего решения" />;
  else if (mark === "running") lead = <LoaderCircle size={15} className="animate-spin text-fg3" role="img" aria-label="Агент работает" />;
  else lead = <span className={`chat-icon ${group ? "" : "text-fg3"}`} style={group ? { color: colourHex(group.color) } : undefined} data-plain={group ? undefined : ""} />;

  return (
    <li className="group/row relative" data-chat-id={chat.id}>
      {renaming !== null ? (
        <input
          autoFocus
          className="input !min-h-8 !rounded-lg !px-2 !py-1 !text-[13px]"
          aria-label="Название чата"
          value={renaming}
          onChange={(e) => setRenamingState(e.target.value)}
          onBlur={() => finishRename(true)}
          onKeyDown={(e) => {
            if (e.key === "Enter") finishRename(true);
            else if (e.key === "Escape") finishRename(false);
          }}
        />
      ) : (
        <button
          type="button"
          className={`chat-row flex h-8 w-full items-center gap-2 rounded-lg pl-2 pr-8 text-left text-[13px] ${current ? "bg-strong text-fg" : "text-fg2 hover:bg-muted"}`}
          aria-current={current ? "page" : undefined}
          onClick={() => onOpen(chat.id)}
          onDoubleClick={() => setRenaming(chat.title)}
        >
          <span className="flex size-4 shrink-0 items-center justify-center">{lead}</span>
          <span className={`chat-row-title min-w-0 flex-1 truncate ${mark === "unread" ? "font-bold text-fg" : ""}`}>{title}</span>
          {mark === "waiting" && <span className="chat-row-waits shrink-0 text-[11px] font-semibold text-spark-ink">ждёт</span>}
          {mark === "unread" && <span className="chat-row-unread size-2 shrink-0 rounded-full bg-fg" title="Новый ответ" />}
        </button>
      )}
      {renaming === null && (
        <button
          ref={menuButton}
          type="button"
          className={`chat-row-menu icon-btn !absolute right-0.5 top-0.5 !size-7 ${current || menuOpen ? "opacity-100" : "opacity-0 group-hover/row:opacity-100 focus-visible:opacity-100"}`}
          title="Действия с чатом"
          aria-label="Действия с чатом"
          aria-expanded={menuOpen}
          onClick={() => (menuOpen ? closeMenu() : setMenuOpen(true))}
        >
          <span className="more-glyph" />
        </button>
      )}
      {/* Mounted only while open: a long list would otherwise carry a closed menu per row. */}
      {menuOpen && (
        <Menu anchor={menuButton} open onClose={closeMenu} placement="bottom-end" width={230}>
          <MenuItem onSelect={pick(() => setRenaming(chat.title))}>Переименовать</MenuItem>
          <MenuItem onSelect={pick(() => void changeChat(chat.id, { pinned: !chat.pinned }))}>{chat.pinned ? "Открепить" : "Закрепить"}</MenuItem>
          <MenuItem onSelect={pick(() => void changeChat(chat.id, { archived: !chat.archived }))}>
            {chat.archived ? "Вернуть из архива" : "В архив"}
          </MenuItem>
          {!current && <MenuItem onSelect={pick(() => markUnread(chat.id))}>Отметить непрочитанным</MenuItem>}
          <div className="my-1 border-t border-line" role="separator" />
          <div className="label-caps px-3 pb-1 pt-1.5">Группа</div>
          {groups.map((g) => (
            <MenuItem key={g.id} onSelect={pick(() => chooseGroup(g.id))}>
              <span className="size-2.5 shrink-0 rounded-full" style={{ background: colourHex(g.color) }} />
              <span className="min-w-0 flex-1 truncate">{g.name}</span>
              {chat.group === g.id && <Check size={15} aria-label="Текущая группа" />}
            </MenuItem>
          ))}
          {newGroup === null ? (
            <MenuItem onSelect={() => setNewGroup("")}>Новая группа…</MenuItem>
          ) : (
            <div className="px-1 py-1">
              <input
                autoFocus
                className="input !min-h-9 !rounded-lg !px-2 !py-1 !text-[13px]"
                aria-label="Название группы"
                placeholder="Название группы"
                maxLength={GROUP_NAME_CHARS}
                value={newGroup}
                onChange={(e) => setNewGroup(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") addGroup();
                  else if (e.key === "Escape") setNewGroup(null);
                }}
              />
            </div>
          )}
          <div className="my-1 border-t border-line" role="separator" />
          <MenuItem className="text-del-ink" onSelect={pick(() => void remove())}>
            Удалить
          </MenuItem>
        </Menu>
      )}
    </li>
  );
});
