import { useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { appApi } from "../lib/api";
import { linkKind } from "../markdown/links";
import type { Source } from "./view_message";

// The web pages an answer drew on: a closed toggle that opens a grid of cards.

function openSource(url: string): void {
  // Only web, mail and phone addresses leave the program; a stored source can hold anything.
  if (linkKind(url) === "external") appApi.openExternal(url).catch(() => {});
}

export function SourcesPanel({ sources }: { sources: readonly Source[] }) {
  const [open, setOpen] = useState(false);
  if (sources.length === 0) return null;
  return (
    <div className="sources-panel mb-2">
      <button type="button" className="btn btn-ghost btn-sm" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        {`Источники · ${sources.length}`}
      </button>
      {open && (
        <div className="mt-2 grid grid-cols-2 gap-2">
          {sources.map((s, i) => (
            <button
              key={i}
              type="button"
              className="source-card flex min-w-0 flex-col items-start gap-0.5 rounded-xl border border-line bg-surface px-3 py-2 text-left"
              title={s.url}
              onClick={() => openSource(s.url)}
            >
              <span className="text-xs text-fg3">{i + 1}</span>
              <span className="w-full truncate text-sm text-fg">{s.title || s.host}</span>
              <span className="w-full truncate text-xs text-fg3">{s.host}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
