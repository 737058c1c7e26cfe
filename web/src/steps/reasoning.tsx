import { useEffect, useRef, useState } from "react";
import { Brain, ChevronRight } from "lucide-react";
import type { ReasoningPart } from "./model";

// A reasoning section: the model's thinking, with the notes the user sent while it thought.

export const REASONING_TAIL_CHARS = 2400;
const FADE_FROM_CHARS = 1500;

const partLength = (p: ReasoningPart) => p.text.length;

/**
 * The parts that fit the budget, walking back from the last one. The text part that overflows
 * keeps only its last characters after "…"; a cut that lands inside a surrogate pair drops the
 * stranded low half.
 */
export function reasoningTail(parts: readonly ReasoningPart[], budget = REASONING_TAIL_CHARS): ReasoningPart[] {
  const total = parts.reduce((n, p) => n + partLength(p), 0);
  if (total <= budget) return [...parts];
  const kept: ReasoningPart[] = [];
  let left = budget;
  for (let i = parts.length - 1; i >= 0 && left > 0; i--) {
    const p = parts[i];
    if (partLength(p) <= left) {
      kept.unshift(p);
      left -= partLength(p);
      continue;
    }
    if (p.kind === "text") {
      let text = p.text.slice(p.text.length - left);
      const first = text.charCodeAt(0);
      if (first >= 0xdc00 && first <= 0xdfff) text = text.slice(1);
      kept.unshift({ kind: "text", text: "…" + text });
    }
    break;
  }
  return kept;
}

export function ReasoningSection({ parts, active }: { parts: ReasoningPart[]; active: boolean }) {
  const [toggled, setToggled] = useState<boolean | null>(null);
  const open = toggled ?? active;
  const box = useRef<HTMLDivElement>(null);
  const shown = active && open ? reasoningTail(parts) : parts;
  const total = parts.reduce((n, p) => n + partLength(p), 0);
  useEffect(() => {
    if (active && open && box.current) box.current.scrollTop = box.current.scrollHeight;
  });
  return (
    <div className="reasoning" data-testid="reasoning" data-active={active ? "" : undefined}>
      <button type="button" className="flex items-center gap-2 py-1 text-sm text-fg3 hover:text-fg" aria-expanded={open} onClick={() => setToggled(!open)}>
        <Brain size={14} />
        <span className={active ? "shimmer" : ""}>{active ? "Рассуждаю" : "Рассуждения"}</span>
        <ChevronRight size={14} className={`transition-transform ${open ? "rotate-90" : ""}`} />
      </button>
      {open && (
        <div
          ref={box}
          className="ml-2 max-h-[360px] overflow-y-auto border-l border-line pl-4 text-sm text-fg3"
          style={
            active && total > FADE_FROM_CHARS
              ? { maskImage: "linear-gradient(to bottom, transparent, black 48px)", WebkitMaskImage: "linear-gradient(to bottom, transparent, black 48px)" }
              : undefined
          }
        >
          {shown.map((p, i) =>
            p.kind === "note" ? (
              <div key={i} className="my-1 rounded-lg border border-line bg-soft px-3 py-2 text-fg2">
                <span className="font-semibold">Вы дописали:</span> {p.text}
              </div>
            ) : (
              <div key={i} className="selectable whitespace-pre-wrap">
                {p.text}
              </div>
            ),
          )}
        </div>
      )}
    </div>
  );
}
