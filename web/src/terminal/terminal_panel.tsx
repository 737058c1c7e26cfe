import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";
import { EyeOff, Plus, X } from "lucide-react";
import { useSettings } from "../lib/settings";
import { clampTerminalHeight, readTerminalHeight, STORAGE_KEYS, writeString } from "../lib/storage";
import { EXITED_SUFFIX, folderTitle } from "./session";
import { TerminalView } from "./terminal_view";
import { effectiveKeys, keysLabel } from "../frame/keys";

// The strip of terminals at the bottom of the main window. The frame shows and hides it; hidden,
// it keeps every tab and every shell.

export type TerminalPanelProps = {
  /** Shown; a hidden panel keeps its tabs and their processes. */
  open: boolean;
  /** The current project folder for a new tab: the chat's `cwd`, else the new chat's folder. */
  folder(): string | null;
  /** The panel asks to be hidden (its hide button, or its last tab closed). */
  onHide(): void;
};

export interface TerminalTab {
  key: number;
  cwd: string | null;
  title: string;
  exited: boolean;
}

// Tab keys only grow for the page's lifetime, so a closed tab's key never comes back.
let lastKey = 0;

/** The hide button's title names the terminal's key binding, or none when it is switched off. */
export function hideTitle(keybindings: Record<string, string>): string {
  const keys = effectiveKeys("terminal", keybindings);
  return keys ? `Скрыть терминал (${keysLabel(keys)})` : "Скрыть терминал";
}

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return height;
}

export function TerminalPanel({ open, folder, onHide }: TerminalPanelProps) {
  const [tabs, setTabs] = useState<TerminalTab[]>([]);
  const [active, setActive] = useState<number | null>(null);
  const [height, setHeight] = useState(readTerminalHeight);
  const windowHeight = useWindowHeight();
  const settings = useSettings();
  const drag = useRef<{ startY: number; startHeight: number; height: number } | null>(null);
  const tabsNow = useRef(tabs);
  tabsNow.current = tabs;
  const folderNow = useRef(folder);
  folderNow.current = folder;

  const addTab = useCallback(() => {
    const cwd = folderNow.current() ?? null;
    const tab: TerminalTab = { key: ++lastKey, cwd, title: folderTitle(cwd), exited: false };
    setTabs((list) => [...list, tab]);
    setActive(tab.key);
  }, []);

  // Opening the panel with no tab starts one; after the last tab closed, the next opening does.
  useEffect(() => {
    if (open && tabsNow.current.length === 0) addTab();
  }, [open, addTab]);

  const closeTab = (key: number) => {
    const rest = tabs.filter((t) => t.key !== key);
    setTabs(rest);
    if (active === key || !rest.some((t) => t.key === active)) setActive(rest.length ? rest[rest.length - 1].key : null);
    if (rest.length === 0) onHide();
  };

  const change = (key: number, edit: Partial<TerminalTab>) => setTabs((list) => list.map((t) => (t.key === key ? { ...t, ...edit } : t)));

  const startDrag = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const shown = clampTerminalHeight(height, window.innerHeight);
    drag.current = { startY: e.clientY, startHeight: shown, height: shown };
  };
  const moveDrag = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    d.height = clampTerminalHeight(d.startHeight + (d.startY - e.clientY), window.innerHeight);
    setHeight(d.height);
  };
  const endDrag = () => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    const rounded = Math.round(d.height);
    setHeight(rounded);
    writeString(STORAGE_KEYS.terminalHeight, String(rounded));
  };

  if (tabs.length === 0) return null;
  const hide = hideTitle(settings.keybindings);
  // A height stored in a taller window still leaves the chat its share of this one.
  const shownHeight = clampTerminalHeight(height, windowHeight);

  return (
    <section
      className="terminal-panel relative flex shrink-0 flex-col border-t border-line bg-soft"
      style={{ height: shownHeight, display: open ? undefined : "none" }}
      aria-label="Терминал"
    >
      <div
        className="terminal-grip absolute inset-x-0 -top-1 z-10 h-2 cursor-row-resize"
        role="separator"
        aria-orientation="horizontal"
        aria-label="Изменить высоту терминала"
        onPointerDown={startDrag}
        onPointerMove={moveDrag}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      />
      <div className="terminal-tabs flex h-9 shrink-0 items-center gap-1 px-2" role="tablist">
        {tabs.map((tab) => {
          const on = tab.key === active;
          return (
            <div
              key={tab.key}
              className={`terminal-tab flex max-w-56 items-center rounded-lg text-xs ${on ? "bg-surface text-fg shadow-soft" : "text-fg3"}`}
            >
              <button
                type="button"
                role="tab"
                aria-selected={on}
                className="truncate py-1.5 pl-2.5 pr-1"
                title={tab.cwd ? tab.cwd : "~"}
                onClick={() => setActive(tab.key)}
              >
                {tab.title + (tab.exited ? EXITED_SUFFIX : "")}
              </button>
              <button
                type="button"
                className="icon-btn h-6 w-6 shrink-0"
                title="Закрыть вкладку терминала"
                aria-label="Закрыть вкладку терминала"
                onClick={() => closeTab(tab.key)}
              >
                <X size={12} aria-hidden />
              </button>
            </div>
          );
        })}
        <button type="button" className="icon-btn h-7 w-7" title="Новый терминал" aria-label="Новый терминал" onClick={addTab}>
          <Plus size={14} aria-hidden />
        </button>
        <button type="button" className="btn btn-ghost btn-sm ml-auto" title={hide} onClick={onHide}>
          <EyeOff size={14} aria-hidden /> Скрыть терминал
        </button>
      </div>
      <div className="terminal-body relative min-h-0 flex-1 pb-1 pl-3 pr-1">
        <div className="relative h-full w-full">
          {tabs.map((tab) => (
            <TerminalView
              key={tab.key}
              cwd={tab.cwd}
              active={tab.key === active}
              shown={open}
              onTitle={(title) => change(tab.key, { title })}
              onExit={() => change(tab.key, { exited: true })}
            />
          ))}
        </div>
      </div>
    </section>
  );
}
