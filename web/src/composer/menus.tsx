import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useQuery } from "@tanstack/react-query";
import { Terminal, Wand2, Zap } from "lucide-react";
import type { ModelKind } from "../models/catalogue";
import { extensionsQuery, homeQuery, joinRoot, mentionQuery, mentionToken } from "./lookups";
import { slashMenu, slashMenuOpen, type MenuEntry } from "./slash";

// The two menus over the question box: project files for an `@` mention at the caret, and slash
// commands for a text that starts with "/". At most one shows; the mention menu wins.

export interface ComposerMenus {
  /** Files of the project that match the mention at the caret; empty when that menu is closed. */
  mentionPaths: readonly string[];
  /** Slash commands that match the text; empty when that menu is closed. */
  slashEntries: readonly MenuEntry[];
  /** The row that Enter or Tab takes. */
  highlight: number;
  /** Puts the file in place of the mention and attaches it. */
  takeMention: (path: string) => void;
  /** Takes the keys of the open menu: the arrows move, Escape closes, Enter and Tab take a row.
   *  True when the key was taken. */
  onKeyDown: (e: KeyboardEvent<HTMLTextAreaElement>, imeBusy: boolean, takeSlash: (entry: MenuEntry) => void) => boolean;
}

export function useComposerMenus({ text, caret, kind, folder, changeText, addPaths }: {
  text: string;
  caret: number;
  kind: ModelKind;
  folder: string | undefined;
  changeText: (next: string, caretAt?: number) => void;
  addPaths: (paths: readonly string[]) => void;
}): ComposerMenus {
  const chatKind = kind === "chat";
  // Escape closes a menu until its text changes: the mention menu until the mention starts elsewhere,
  // the slash menu until the text stops starting with "/".
  const [mentionClosedAt, setMentionClosedAt] = useState<number | null>(null);
  const [slashClosed, setSlashClosed] = useState(false);
  const [highlight, setHighlight] = useState(0);

  const slashOpen = !slashClosed && slashMenuOpen(text, kind);
  const extensions = useQuery({ ...extensionsQuery(folder || null), enabled: chatKind && text.startsWith("/") });
  const slashEntries = useMemo(
    () => (slashOpen ? slashMenu(text, kind, extensions.data ?? { commands: [], skills: [] }) : []),
    [slashOpen, text, kind, extensions.data],
  );
  useEffect(() => {
    if (!text.startsWith("/")) setSlashClosed(false);
  }, [text]);

  const home = useQuery({ ...homeQuery(), enabled: chatKind && !folder });
  const root = folder || home.data || "";
  const token = chatKind ? mentionToken(text, caret) : null;
  useEffect(() => {
    if (mentionClosedAt !== null && token?.start !== mentionClosedAt) setMentionClosedAt(null);
  }, [token?.start, mentionClosedAt]);
  const mentionActive = !!token && token.query.length > 0 && root !== "" && mentionClosedAt !== token.start;
  const mention = useQuery({ ...mentionQuery(root, token?.query ?? ""), enabled: mentionActive });
  const mentionPaths = mentionActive ? (mention.data ?? []) : [];
  const menuLength = mentionPaths.length > 0 ? mentionPaths.length : slashEntries.length;
  useEffect(() => setHighlight(0), [menuLength, token?.query, slashOpen]);

  const takeMention = (path: string) => {
    if (!token) return;
    const inserted = `@${path} `;
    const next = text.slice(0, token.start) + inserted + text.slice(caret);
    changeText(next, token.start + inserted.length);
    addPaths([joinRoot(root, path)]);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>, imeBusy: boolean, takeSlash: (entry: MenuEntry) => void): boolean => {
    const rows = mentionPaths.length > 0 ? mentionPaths.length : slashEntries.length;
    if (rows === 0) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => (h + (e.key === "ArrowDown" ? 1 : -1) + rows) % rows);
      return true;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      if (mentionPaths.length > 0) setMentionClosedAt(token?.start ?? null);
      else setSlashClosed(true);
      return true;
    }
    if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey && !imeBusy) {
      e.preventDefault();
      const at = Math.min(highlight, rows - 1);
      if (mentionPaths.length > 0) takeMention(mentionPaths[at]);
      else takeSlash(slashEntries[at]);
      return true;
    }
    return false;
  };

  return { mentionPaths, slashEntries, highlight, takeMention, onKeyDown };
}

/** The gap between the menu and the box under it, and the least gap to the window's edge. */
const MENU_GAP = 8;
/** The widest the menu grows (28rem), never wider than the box under it. */
const MENU_MAX_WIDTH = 448;

interface PanelPlace {
  left: number;
  bottom: number;
  width: number;
  maxHeight: number;
}

/**
 * Where the menu stands: on the window's own layer, just above the box it belongs to, as tall as
 * its rows where the window has room, else as the room up to the window's top edge, scrolling
 * inside. Drawn inside the composer, any box around it that clips (the start screen's scrolling
 * column, the chat column made short by an open terminal) cut it off under the header.
 */
export function placeAbove(box: { left: number; top: number; width: number }, windowHeight: number): PanelPlace {
  return {
    left: box.left,
    bottom: windowHeight - box.top + MENU_GAP,
    width: Math.min(box.width, MENU_MAX_WIDTH),
    maxHeight: Math.max(0, box.top - 2 * MENU_GAP),
  };
}

/** The menu panel over the box that its marker sits in. */
function MenuPanel({ testId, highlight, rows, children }: { testId: string; highlight: number; rows: number; children: ReactNode }) {
  const marker = useRef<HTMLSpanElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<PanelPlace | null>(null);
  useLayoutEffect(() => {
    const fit = () => {
      const box = marker.current?.parentElement;
      if (box) setPlace(placeAbove(box.getBoundingClientRect(), window.innerHeight));
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [rows]);
  // The arrows move the highlight past the visible rows: the row follows into view.
  useEffect(() => {
    const row = panel.current?.querySelectorAll('[role="option"]')[highlight];
    row?.scrollIntoView?.({ block: "nearest" });
  }, [highlight, place]);
  return (
    <>
      <span ref={marker} hidden />
      {createPortal(
        <div
          ref={panel}
          role="listbox"
          data-testid={testId}
          className="menu-panel fixed z-40 flex flex-col overflow-y-auto"
          style={place ? { ...place } : { opacity: 0 }}
        >
          {children}
        </div>,
        document.body,
      )}
    </>
  );
}

/** The open menu, drawn above the question box. */
export function ComposerMenu({ menus, takeSlash }: { menus: ComposerMenus; takeSlash: (entry: MenuEntry) => void }) {
  const { mentionPaths, slashEntries, highlight, takeMention } = menus;
  if (mentionPaths.length > 0) {
    return (
      <MenuPanel testId="mention-menu" highlight={highlight} rows={mentionPaths.length}>
        <div className="px-3 py-1.5 text-xs text-fg3">Файл проекта — прикрепится к вопросу</div>
        {mentionPaths.map((p, i) => (
          <button
            key={p}
            type="button"
            role="option"
            aria-selected={i === highlight}
            className={`menu-item w-full shrink-0 flex-col items-start gap-0 py-1.5 ${i === highlight ? "bg-muted" : ""}`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => takeMention(p)}
          >
            <span>{p.split("/").pop()}</span>
            <span className="text-xs text-fg3">{p}</span>
          </button>
        ))}
      </MenuPanel>
    );
  }
  if (slashEntries.length === 0) return null;
  return (
    <MenuPanel testId="slash-menu" highlight={highlight} rows={slashEntries.length}>
      {slashEntries.map((entry, i) => {
        const Icon = entry.kind === "builtin" ? Zap : entry.kind === "skill" ? Wand2 : Terminal;
        return (
          <button
            key={`${entry.kind}:${entry.name}`}
            type="button"
            role="option"
            aria-selected={i === highlight}
            className={`menu-item w-full shrink-0 gap-2 ${i === highlight ? "bg-muted" : ""}`}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => takeSlash(entry)}
          >
            <Icon size={14} className="shrink-0" aria-hidden />
            <span className="whitespace-nowrap font-medium">/{entry.name}</span>
            {entry.hint && <span className="whitespace-nowrap text-fg3">{entry.hint}</span>}
            <span className="ml-auto truncate text-xs text-fg3">{entry.description}</span>
          </button>
        );
      })}
    </MenuPanel>
  );
}
