import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { Check, Folder, ShieldCheck } from "lucide-react";
import { fileApi } from "../lib/api";
import { errorText } from "../lib/invoke";
import { displayPath } from "../lib/paths";
import { Menu, MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";
import { contextView } from "./estimate";

// The pills of the composer's bar: project folder, permission mode and the context meter, and the
// rule that moves the item group onto a row of its own.

export const PERMISSION_MODES = [
  { id: "default", label: "Спрашивать", hint: "Команды и правки — после вашего разрешения" },
  { id: "acceptEdits", label: "Правки сами", hint: "Файлы в папке проекта меняет без вопросов, команды — с разрешением" },
  {
    id: "guarded",
    label: "Спросит при риске",
    hint: "Обычное делает сам; удаление, git push, установку пакетов, ssh, Docker, секреты и всё вне папки проекта — с вашего разрешения",
  },
  { id: "bypass", label: "Без вопросов", hint: "Всё делает сам, ничего не спрашивая" },
  { id: "plan", label: "План", hint: "Только изучает и предлагает план, ничего не меняет" },
] as const;

export const modeOf = (id: string | null | undefined) => PERMISSION_MODES.find((m) => m.id === id) ?? PERMISSION_MODES[0];

/** Split above half a pixel of overflow; join again only with 16 pixels to spare. */
export function nextSplit(split: boolean, need: number, free: number): boolean {
  return split ? need + 16 > free : need - free > 0.5;
}

/** Whether the item group of a bar sits on its own row, re-measured on every resize of the bar. */
export function useSplit(bar: RefObject<HTMLElement | null>, groups: readonly RefObject<HTMLElement | null>[], deps: unknown[]): boolean {
  const [split, setSplit] = useState(false);
  const splitRef = useRef(split);
  splitRef.current = split;
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => {
      const style = getComputedStyle(el);
      const gap = parseFloat(style.columnGap) || 0;
      let need = 0;
      let count = 0;
      for (const g of groups) {
        const group = g.current;
        if (!group) continue;
        const gGap = parseFloat(getComputedStyle(group).columnGap) || 0;
        const kids = [...group.children] as HTMLElement[];
        need += kids.reduce((s, k) => s + k.getBoundingClientRect().width, 0) + gGap * Math.max(0, kids.length - 1);
        count++;
      }
      need += gap * Math.max(0, count - 1);
      const free = el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
      if (free <= 0) return;
      const next = nextSplit(splitRef.current, need, free);
      if (next !== splitRef.current) setSplit(next);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return split;
}

export function ModePill({ mode, onMode }: { mode: string; onMode: (mode: string) => void }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const current = modeOf(mode);
  return (
    <>
      <button
        ref={anchor}
        type="button"
        data-testid="mode-pill"
        className={`pill ${current.id === "bypass" ? "pill-on" : ""}`}
        title={current.hint}
        onClick={() => setOpen((o) => !o)}
      >
        <ShieldCheck size={14} />
        <span>{current.label}</span>
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement="top-end" width={320}>
        {PERMISSION_MODES.map((m) => (
          <MenuItem
            key={m.id}
            onSelect={() => {
              setOpen(false);
              onMode(m.id);
            }}
          >
            <span className="flex w-full items-start gap-2 text-left">
              <span className="w-4 shrink-0 pt-0.5">{m.id === current.id && <Check size={14} aria-label="выбрано" />}</span>
              <span className="flex flex-col">
                <span>{m.label}</span>
                <span className="text-xs text-fg3">{m.hint}</span>
              </span>
            </span>
          </MenuItem>
        ))}
      </Menu>
    </>
  );
}

const lastComponent = (p: string) => p.split(/[/\\]/).filter(Boolean).pop() ?? p;

export function folderTitle(folder: string | undefined): string {
  if (!folder) return "Папка проекта: домашняя";
  if (folder.startsWith("docker://")) return `Папка в контейнере: ${displayPath(folder)}`;
  if (folder.startsWith("wsl://")) return `Папка в WSL: ${displayPath(folder)}`;
  if (folder.startsWith("ssh://")) return `Папка на сервере: ${displayPath(folder)}`;
  return `Папка проекта: ${displayPath(folder)}`;
}

export function FolderPill({
  folder,
  onFolder,
  pickRemote,
}: {
  folder: string | undefined;
  onFolder: (folder: string) => void;
  pickRemote?: () => Promise<string | null>;
}) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const choose = async () => {
    setOpen(false);
    try {
      const picked = await fileApi.pickFolder();
      if (picked) onFolder(picked);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  const remote = async () => {
    setOpen(false);
    const picked = await pickRemote?.().catch((e: unknown) => {
      toast(errorText(e), "error");
      return null;
    });
    if (picked) onFolder(picked);
  };
  return (
    <>
      <button ref={anchor} type="button" data-testid="folder-pill" className="pill max-w-48" title={folderTitle(folder)} onClick={() => setOpen((o) => !o)}>
        <Folder size={14} />
        <span className="truncate">{folder ? lastComponent(folder) : "Домашняя"}</span>
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement="top-end">
        <div className="px-3 py-1.5 text-xs text-fg3">Здесь агент выполняет команды и ищет файлы</div>
        <MenuItem onSelect={() => void choose()}>Выбрать папку…</MenuItem>
        {pickRemote && <MenuItem onSelect={() => void remote()}>Сервер (SSH) или контейнер…</MenuItem>}
        <MenuItem
          onSelect={() => {
            setOpen(false);
            onFolder("");
          }}
        >
          Домашняя папка
        </MenuItem>
      </Menu>
    </>
  );
}

const CLOSE_DELAY_MS = 120;

export function ContextMeter({ used, window, full }: { used: number; window: number; full: number }) {
  const view = contextView(used, window, full);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancel, []);
  const show = () => {
    cancel();
    setOpen(true);
  };
  const hideLater = () => {
    cancel();
    timer.current = setTimeout(() => setOpen(false), CLOSE_DELAY_MS);
  };
  const r = 7;
  const length = 2 * Math.PI * r;
  return (
    <div className="relative" onMouseEnter={show} onMouseLeave={hideLater}>
      <button
        type="button"
        data-testid="context-meter"
        data-accent={view.accent}
        aria-label={`Контекст: ${view.percent}%`}
        className="icon-btn"
        onFocus={show}
        onBlur={hideLater}
        onClick={() => setOpen((o) => !o)}
      >
        <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden>
          <circle cx="9" cy="9" r={r} fill="none" stroke="var(--line-strong)" strokeWidth="2" />
          <circle
            cx="9"
            cy="9"
            r={r}
            fill="none"
            stroke={view.accent ? "var(--spark)" : "var(--fg-2)"}
            strokeWidth="2"
            strokeDasharray={`${length * view.share} ${length}`}
            transform="rotate(-90 9 9)"
          />
        </svg>
      </button>
      {open && (
        <div data-testid="context-card" role="dialog" className="card shadow-float absolute right-0 bottom-full z-40 mb-2 w-72 p-3 text-sm">
          <div className="flex justify-between font-medium">
            <span>Контекст</span>
            <span>{view.percent}%</span>
          </div>
          <div className="relative my-2 h-1.5 rounded-full bg-muted">
            <div className={`h-full rounded-full ${view.accent ? "bg-spark" : "bg-fg2"}`} style={{ width: `${Math.max(2, view.percent)}%` }} />
            <div className="absolute top-[-3px] h-3 w-0.5 bg-fg3" style={{ left: "75%" }} title="Сжатие истории" />
          </div>
          <p>
            Занято {view.used} из ~{view.windowText} токенов
          </p>
          {view.fullNote && <p className="mt-1 text-fg2">{view.fullNote}</p>}
          <p className="mt-1 text-fg2">{view.note}</p>
        </div>
      )}
    </div>
  );
}
