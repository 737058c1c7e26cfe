// A unified diff as coloured lines: additions and removals on their colours, hunk heads muted.

/** The lines the view shows: file-name heads dropped; null when nothing with text is left. */
export function diffLines(diff: string): string[] | null {
  const lines = diff.split("\n").filter((l) => !l.startsWith("---") && !l.startsWith("+++"));
  return lines.some((l) => l.trim() !== "") ? lines : null;
}

function lineClass(line: string): string {
  if (line.startsWith("+")) return "bg-add text-add-ink";
  if (line.startsWith("-")) return "bg-del text-del-ink";
  if (line.startsWith("@@")) return "text-fg3";
  return "";
}

export function DiffView({ diff, className = "" }: { diff: string; className?: string }) {
  const lines = diffLines(diff);
  if (!lines) return <div className={`text-sm text-fg3 ${className}`}>Без изменений</div>;
  return (
    <div
      data-testid="diff-view"
      className={`selectable max-h-[420px] overflow-auto rounded-lg border border-line font-mono text-[length:var(--code-font,13px)] ${className}`}
    >
      {lines.map((line, i) => (
        <div key={i} className={`whitespace-pre-wrap break-words px-2 ${lineClass(line)}`}>
          {line === "" ? " " : line}
        </div>
      ))}
    </div>
  );
}
