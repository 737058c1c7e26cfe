import { useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";

// The model's reasoning of an answer without agent steps, closed at first, shown as plain text.

export function ReasoningToggle({ reasoning, thinking }: { reasoning: string; thinking: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="reasoning-toggle mb-2">
      <button type="button" className="btn btn-ghost btn-sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        <span className={thinking ? "shimmer" : ""}>{thinking ? "Рассуждает…" : "Рассуждения"}</span>
      </button>
      {open && <div className="selectable mt-1 whitespace-pre-wrap border-l-2 border-line pl-3 text-sm text-fg3">{reasoning}</div>}
    </div>
  );
}
