import { useEffect, useState, type ReactNode } from "react";
import { ChevronRight, Clock, Loader2, X } from "lucide-react";

// The row every step card is built on, and the boxes its body shows output in.

export interface StepRowProps {
  icon: ReactNode;
  title: string;
  active?: boolean;
  failed?: boolean;
  queued?: boolean;
  queuedNote?: string | null;
  detail?: string | null;
  /** Open at first; the user's toggle wins from then on. */
  defaultOpen?: boolean;
  children?: ReactNode;
  testId?: string;
}

export function StepRow({ icon, title, active, failed, queued, queuedNote, detail, defaultOpen = false, children, testId }: StepRowProps) {
  const [toggled, setToggled] = useState<boolean | null>(null);
  const hasBody = children !== undefined && children !== null && children !== false;
  const open = hasBody && (toggled ?? defaultOpen);
  const shownIcon = active ? (
    <Loader2 size={14} className="animate-spin" />
  ) : failed ? (
    <X size={14} className="text-del-ink" />
  ) : queued ? (
    <Clock size={14} />
  ) : (
    icon
  );
  return (
    <div className="step" data-testid={testId ?? "step"} data-failed={failed ? "" : undefined} data-active={active ? "" : undefined}>
      <button
        type="button"
        className="step-row flex w-full min-w-0 items-center gap-2 rounded-md py-1 text-left text-sm text-fg2 hover:text-fg disabled:cursor-default"
        disabled={!hasBody}
        aria-expanded={hasBody ? open : undefined}
        onClick={() => setToggled(!open)}
      >
        <span className="flex w-4 shrink-0 justify-center text-fg3">{shownIcon}</span>
        <span className={`step-title min-w-0 truncate ${active ? "shimmer" : ""} ${failed ? "text-del-ink" : ""}`}>{title}</span>
        {queuedNote && <span className="step-queued shrink-0 text-xs text-fg3">{queuedNote}</span>}
        {detail && <span className="step-detail shrink-0 font-mono text-xs text-fg3">{detail}</span>}
        {hasBody && <ChevronRight size={14} className={`shrink-0 text-fg3 transition-transform ${open ? "rotate-90" : ""}`} />}
      </button>
      {open && <div className="step-body ml-2 mt-1 mb-2 flex flex-col gap-2 border-l border-line pl-4">{children}</div>}
    </div>
  );
}

export function OutputBox({ text, error }: { text: string; error?: boolean }) {
  return (
    <pre
      data-testid="output-box"
      className={`selectable max-h-[320px] overflow-auto whitespace-pre-wrap break-words rounded-lg bg-soft p-2 font-mono text-[length:var(--code-font,13px)] ${error ? "text-del-ink" : "text-body"}`}
    >
      {text}
    </pre>
  );
}

/** A text cut after `limit` characters, with a line holding "…" when something was cut. */
export function cutText(text: string, limit: number): string {
  const chars = [...text];
  return chars.length > limit ? chars.slice(0, limit).join("") + "\n…" : text;
}

// When each running call was first seen running, by tool id. A card closed while its call runs
// keeps the start for when it opens again; of such starts only the newest are kept, so the calls
// whose cards never showed their end do not pile up.
const startedAt = new Map<string, number>();
const STARTS_KEPT = 64;

/**
 * Seconds since the call was first seen running; ticks every second while it runs, and forgets
 * the start once it stops, so a timer runs only for running calls.
 */
export function useElapsed(id: string, running: boolean): number {
  if (running) {
    // Each drawing moves the start to the newest end: a card on screen never loses its own.
    const start = startedAt.get(id) ?? Date.now();
    startedAt.delete(id);
    if (startedAt.size >= STARTS_KEPT) startedAt.delete(startedAt.keys().next().value as string);
    startedAt.set(id, start);
  }
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) {
      startedAt.delete(id);
      return;
    }
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [id, running]);
  const start = startedAt.get(id);
  return running && start !== undefined ? Math.floor((Date.now() - start) / 1000) : 0;
}
