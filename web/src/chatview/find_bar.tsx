import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { ChevronDown, ChevronUp, X } from "lucide-react";
import { FIND_BOX_ATTR, findMatches } from "./find";

// The find box at the top right of the message list. Matches are recomputed 120 ms after the query
// or the list changes (a streaming answer changes it all the time) and painted as custom highlights.

export const FIND_DELAY_MS = 120;
export const FIND_HIGHLIGHT = "kavra-find";
export const FIND_CURRENT = "kavra-find-current";

type HighlightRegistry = { set(name: string, h: unknown): void; delete(name: string): void };
type HighlightCtor = new (...ranges: Range[]) => unknown;

function highlights(): { registry: HighlightRegistry; Highlight: HighlightCtor } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  return css?.highlights && Highlight ? { registry: css.highlights, Highlight } : null;
}

function paint(matches: Range[], current: number): void {
  const h = highlights();
  const now = matches[current];
  if (h) {
    h.registry.set(FIND_HIGHLIGHT, new h.Highlight(...matches));
    if (now) h.registry.set(FIND_CURRENT, new h.Highlight(now));
    else h.registry.delete(FIND_CURRENT);
    return;
  }
  // Without custom highlights the current match is shown as the page's selection.
  const selection = window.getSelection();
  if (!selection) return;
  selection.removeAllRanges();
  if (now) selection.addRange(now);
}

function unpaint(): void {
  const h = highlights();
  if (h) {
    h.registry.delete(FIND_HIGHLIGHT);
    h.registry.delete(FIND_CURRENT);
  }
}

function reveal(range: Range | undefined): void {
  const el = range?.startContainer.parentElement;
  if (el && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "center", behavior: "smooth" });
}

export function counterText(query: string, count: number, current: number): string {
  if (query.trim() === "") return "";
  return count === 0 ? "нет" : `${current + 1} из ${count}`;
}

export function FindBar({ list, onClose, focusKey }: { list: RefObject<HTMLElement | null>; onClose: () => void; focusKey: number }) {
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<Range[]>([]);
  const [current, setCurrent] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const typed = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [focusKey]);

  const recompute = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      const root = list.current;
      const found = root ? findMatches(root, query) : [];
      setMatches(found);
      // After typing, the first match is shown once there is one: opening find draws the whole
      // chat, and on a slow machine the rows that hold the match may come in after the query.
      const showFirst = typed.current && found.length > 0;
      if (showFirst) typed.current = false;
      setCurrent((c) => (showFirst ? 0 : Math.min(c, Math.max(0, found.length - 1))));
      if (showFirst) reveal(found[0]);
    }, FIND_DELAY_MS);
  }, [list, query]);

  useEffect(() => {
    recompute();
  }, [recompute]);

  useEffect(() => {
    const root = list.current;
    if (!root || typeof MutationObserver === "undefined") return;
    const observer = new MutationObserver(() => recompute());
    observer.observe(root, { childList: true, subtree: true, characterData: true });
    return () => observer.disconnect();
  }, [list, recompute]);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
    unpaint();
  }, []);

  useEffect(() => paint(matches, current), [matches, current]);

  const move = (step: number) => {
    if (matches.length === 0) return;
    const next = (current + step + matches.length) % matches.length;
    setCurrent(next);
    reveal(matches[next]);
  };
  const close = () => {
    unpaint();
    onClose();
  };

  return (
    <div
      {...{ [FIND_BOX_ATTR]: "" }}
      className="find-bar absolute right-4 top-2 z-20 flex items-center gap-1 rounded-xl border border-line bg-surface px-2 py-1 shadow-float"
    >
      <input
        ref={field}
        className="w-48 bg-transparent px-1 text-sm outline-none"
        placeholder="Найти в чате"
        aria-label="Найти в чате"
        value={query}
        onChange={(e) => {
          typed.current = true;
          setQuery(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            move(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      />
      <span className="find-counter min-w-12 text-right text-xs text-fg3" aria-live="polite">
        {counterText(query, matches.length, current)}
      </span>
      <button type="button" className="icon-btn" title="Предыдущее (Shift+Enter)" aria-label="Предыдущее (Shift+Enter)" onClick={() => move(-1)}>
        <ChevronUp size={16} />
      </button>
      <button type="button" className="icon-btn" title="Следующее (Enter)" aria-label="Следующее (Enter)" onClick={() => move(1)}>
        <ChevronDown size={16} />
      </button>
      <button type="button" className="icon-btn" title="Закрыть (Esc)" aria-label="Закрыть (Esc)" onClick={close}>
        <X size={16} />
      </button>
    </div>
  );
}
