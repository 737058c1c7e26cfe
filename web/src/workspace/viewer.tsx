import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowLeft, Paperclip } from "lucide-react";
import { formatSize } from "../lib/format";
import { errorText, invoke } from "../lib/invoke";
import { baseName, displayPath } from "../lib/paths";
import { useSettings } from "../lib/settings";
import { Markdown } from "../markdown/markdown";
import { toast } from "../ui/toast";
import { excerpt, selectionLabel } from "./excerpt";
import { OpenInMenu } from "./open_in";
import type { ComposerOps } from "./pane_types";
import { highlightLines } from "./shared/highlight";
import { extensionOf, languageOf } from "./shared/languages";

// One file of the project: picture, PDF, Markdown or numbered code lines that can be quoted into
// the composer.

export interface FileContent {
  path: string;
  size: number;
  text?: string | null;
  binary?: boolean;
  tooBig?: boolean;
  image?: string | null;
  pdf?: string | null;
  document?: boolean;
}

export const NOT_TEXT = "Это не текстовый файл — откройте его в программе.";
export const tooBigText = (size: number) => `Файл большой (${formatSize(size)}) — откройте его в программе.`;

/** The PDF bytes of a Base64 text; throws on a text that is not Base64. */
export function pdfBytes(base64: string): Uint8Array<ArrayBuffer> {
  const raw = atob(base64.replace(/\s+/g, ""));
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function PdfFrame({ base64, path }: { base64: string; path: string }) {
  const made = useMemo(() => {
    try {
      return { url: URL.createObjectURL(new Blob([pdfBytes(base64)], { type: "application/pdf" })), error: "" };
    } catch (e) {
      return { url: "", error: `PDF не читается: ${errorText(e)}` };
    }
  }, [base64]);
  // Released when another file is shown or the viewer closes, so blobs do not pile up.
  useEffect(() => () => {
    if (made.url) URL.revokeObjectURL(made.url);
  }, [made]);
  if (!made.url) return <p className="p-4 text-sm text-del-ink">{made.error}</p>;
  return <iframe className="pdf-frame h-full min-h-[60vh] w-full border-0" src={made.url} title={baseName(path)} />;
}

function OpenButtons({ path }: { path: string }) {
  const open = () => void invoke("fs_open", { path }).catch((e: unknown) => toast(`Не удалось открыть: ${errorText(e)}`, "error"));
  const reveal = () => void invoke("fs_reveal", { path }).catch((e: unknown) => toast(`Не удалось показать: ${errorText(e)}`, "error"));
  return (
    <div className="flex gap-2">
      <button type="button" className="btn btn-secondary btn-sm" onClick={open}>
        Открыть
      </button>
      <button type="button" className="btn btn-ghost btn-sm" onClick={reveal}>
        Показать в папке
      </button>
    </div>
  );
}

interface Selection {
  from: number;
  to: number;
}

function CodeLines({ text, path, root, line, composer }: { text: string; path: string; root: string; line: number | null; composer: ComposerOps | null }) {
  const settings = useSettings();
  const lines = useMemo(() => highlightLines(text, languageOf(path)), [text, path]);
  const source = useMemo(() => text.split("\n"), [text]);
  const [sel, setSel] = useState<Selection | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!line) return;
    const row = box.current?.querySelector(`[data-line="${line}"]`);
    if (row && typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "center" });
  }, [line, lines]);
  const digits = String(lines.length).length;
  const click = (n: number, shift: boolean) => {
    if (shift && sel) setSel({ from: Math.min(sel.from, n), to: Math.max(sel.to, n) });
    else if (sel && sel.from === n && sel.to === n) setSel(null);
    else setSel({ from: n, to: n });
  };
  const quote = () => {
    if (!sel || !composer) return;
    composer.insert(excerpt(path, root, source.slice(sel.from - 1, sel.to), sel.from, sel.to));
    setSel(null);
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {sel && composer && (
        <div className="selection-bar flex items-center gap-2 border-b border-line bg-soft px-3 py-1.5 text-xs">
          <span className="flex-1">{selectionLabel(sel.from, sel.to)}</span>
          <button type="button" className="btn btn-primary btn-sm" onClick={quote}>
            В чат
          </button>
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => setSel(null)}>
            Снять выделение
          </button>
        </div>
      )}
      <div ref={box} className="code-view selectable min-h-0 flex-1 overflow-auto font-mono" style={{ fontSize: settings.codeFontSize }}>
        <table className="min-w-full border-collapse">
          <tbody>
            {lines.map((html, i) => {
              const n = i + 1;
              const picked = sel !== null && n >= sel.from && n <= sel.to;
              return (
                <tr key={i} data-line={n} className={picked ? "bg-spark-soft/40" : n === line ? "bg-spark-soft/25" : undefined}>
                  {settings.codeLineNumbers && (
                    <td
                      className="line-no sticky left-0 cursor-pointer select-none bg-bg pr-3 pl-2 text-right align-top text-fg3"
                      style={{ minWidth: `calc(${digits}ch + 24px)` }}
                      title="Выделить строку (Shift — до этой)"
                      onClick={(e) => click(n, e.shiftKey)}
                    >
                      {n}
                    </td>
                  )}
                  <td
                    className={`code-line hljs-line w-full px-2 align-top ${settings.codeWrap ? "whitespace-pre-wrap break-all" : "whitespace-pre"}`}
                    // highlight.js output or escaped text, cut so that every line closes its spans.
                    dangerouslySetInnerHTML={{ __html: html === "" ? " " : html }}
                  />
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}

export function Viewer({ path, line, root, composer, onBack }: { path: string; line: number | null; root: string; composer: ComposerOps | null; onBack: () => void }) {
  const read = useQuery({ queryKey: ["fs-read", path], queryFn: () => invoke<FileContent>("fs_read", { path }), retry: false, staleTime: 0 });
  const markdown = ["md", "markdown"].includes(extensionOf(path));
  const [rendered, setRendered] = useState(false);
  const c = read.data;
  const hasText = c && typeof c.text === "string";
  let body;
  if (read.isPending) body = <p className="p-4 text-sm text-fg3">Открываю…</p>;
  else if (read.isError) body = <p className="p-4 text-sm text-del-ink">{errorText(read.error)}</p>;
  else if (c && typeof c.image === "string" && c.image) {
    body = (
      <div className="checkerboard flex min-h-0 flex-1 items-center justify-center p-3">
        <img className="max-h-full max-w-full object-contain" src={c.image} alt={baseName(path)} />
      </div>
    );
  } else if (c && typeof c.pdf === "string") body = <PdfFrame base64={c.pdf} path={path} />;
  else if (hasText && markdown && rendered) {
    body = (
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <Markdown text={c.text as string} />
      </div>
    );
  } else if (hasText) body = <CodeLines text={c.text as string} path={path} root={root} line={line} composer={composer} />;
  else {
    body = (
      <div className="flex flex-col items-start gap-3 p-4 text-sm text-fg2">
        <p>{c?.tooBig ? tooBigText(c.size) : NOT_TEXT}</p>
        <OpenButtons path={path} />
      </div>
    );
  }
  return (
    <div className="viewer flex h-full flex-col">
      <div className="flex items-center gap-2 border-b border-line px-2 py-1.5">
        <button type="button" className="icon-btn" title="К файлам" aria-label="К файлам" onClick={onBack}>
          <ArrowLeft size={16} />
        </button>
        <div className="min-w-0 flex-1">
          <div className="viewer-name truncate text-sm font-medium">{baseName(path)}</div>
          <div className="viewer-path truncate text-xs text-fg3" title={path}>
            {c?.document ? "текст документа · " : ""}
            {displayPath(path)}
          </div>
        </div>
        {composer && (
          <button type="button" className="icon-btn" title="Добавить в чат" aria-label="Добавить в чат" onClick={() => composer.addPath(path)}>
            <Paperclip size={14} />
          </button>
        )}
        {markdown && hasText && (
          <div className="flex rounded-md bg-soft p-0.5 text-xs" role="group">
            <button type="button" className={`rounded px-2 py-0.5 ${!rendered ? "bg-surface font-medium" : ""}`} title="Показать исходный текст" aria-pressed={!rendered} onClick={() => setRendered(false)}>
              Текст
            </button>
            <button type="button" className={`rounded px-2 py-0.5 ${rendered ? "bg-surface font-medium" : ""}`} title="Показать оформленным" aria-pressed={rendered} onClick={() => setRendered(true)}>
              Вид
            </button>
          </div>
        )}
        <OpenInMenu path={path} folder={false} compact />
      </div>
      {body}
    </div>
  );
}
