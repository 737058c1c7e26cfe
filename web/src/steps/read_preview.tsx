import { highlightLines } from "../workspace/shared/highlight";
import { languageOf } from "../workspace/shared/languages";

// The numbered preview of a Read result: the file's lines with their numbers, highlighted like the
// file viewer, and the tool's notes above and below them.

export interface ReadPreview {
  head: string[];
  numbers: number[];
  /** One HTML line per numbered line. */
  lines: string[];
  tail: string[];
}

const NUMBERED = /^ *(\d+)\t(.*)$/;

/** Removes one pair of enclosing parentheses. */
const unwrap = (note: string) => (note.startsWith("(") && note.endsWith(")") ? note.slice(1, -1) : note);

export function parseReadPreview(text: string, path: string): ReadPreview {
  const body = text.endsWith("\n") ? text.slice(0, -1) : text;
  const head: string[] = [];
  const tail: string[] = [];
  const numbers: number[] = [];
  const code: string[] = [];
  for (const line of body.split("\n")) {
    const m = NUMBERED.exec(line);
    if (m) {
      numbers.push(Number(m[1]));
      code.push(m[2]);
    } else if (line.trim() !== "") {
      (numbers.length === 0 ? head : tail).push(unwrap(line.trim()));
    }
  }
  const lines = code.length > 0 ? highlightLines(code.join("\n"), languageOf(path)) : [];
  return { head, numbers, lines, tail };
}

// Previews by language and text: a card that is closed and opened again, or drawn again while the
// answer grows, reuses the parsed and highlighted lines.
const cache = new Map<string, ReadPreview>();
const CACHE_ENTRIES = 64;

export function readPreviewOf(text: string, path: string): ReadPreview {
  const key = `${languageOf(path) ?? ""}\0${text}`;
  let preview = cache.get(key);
  if (!preview) {
    preview = parseReadPreview(text, path);
    if (cache.size >= CACHE_ENTRIES) cache.delete(cache.keys().next().value as string);
    cache.set(key, preview);
  }
  return preview;
}

export function ReadPreviewView({ preview }: { preview: ReadPreview }) {
  const last = preview.numbers[preview.numbers.length - 1] ?? 0;
  const gutter = `calc(${String(last).length}ch + 24px)`;
  return (
    <div className="flex flex-col gap-1">
      {preview.head.map((n, i) => (
        <div key={`h${i}`} className="text-xs text-fg3">
          {n}
        </div>
      ))}
      {preview.lines.length > 0 && (
        <div data-testid="read-preview" className="selectable max-h-[320px] overflow-auto rounded-lg border border-line font-mono text-[length:var(--code-font,13px)]">
          {preview.lines.map((html, i) => (
            <div key={i} className="flex">
              <span className="sticky left-0 shrink-0 select-none bg-soft pr-2 text-right text-fg3" style={{ width: gutter }}>
                {preview.numbers[i]}
              </span>
              <span className="hljs whitespace-pre pl-2" dangerouslySetInnerHTML={{ __html: html === "" ? " " : html }} />
            </div>
          ))}
        </div>
      )}
      {preview.tail.map((n, i) => (
        <div key={`t${i}`} className="text-xs text-fg3">
          {n}
        </div>
      ))}
    </div>
  );
}
