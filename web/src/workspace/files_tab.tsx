import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronRight, File, Folder, RefreshCw } from "lucide-react";
import { errorText, invoke } from "../lib/invoke";
import { displayPath } from "../lib/paths";
import { OpenInMenu } from "./open_in";
import type { ComposerOps, FileRequest } from "./pane_types";
import { Viewer } from "./viewer";
import "./workspace.css";

// The Files tab: the project's folders as a tree, a text search over its files, and the viewer.

export interface FileEntry {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  ignored: boolean;
}

export interface GrepHit {
  path: string;
  line: number;
  text: string;
}

export const LIST_REUSE_MS = 5_000;
export const GREP_LIMIT = 200;
export const rowIndent = (depth: number) => 8 + 14 * depth;

const listKey = (path: string) => ["fs", path] as const;

function Listing({ path, depth, filter, expanded, toggle, openFile }: {
  path: string;
  depth: number;
  filter: string;
  expanded: ReadonlySet<string>;
  toggle: (path: string) => void;
  openFile: (path: string, line: number | null) => void;
}) {
  const list = useQuery({ queryKey: listKey(path), queryFn: () => invoke<FileEntry[]>("fs_list", { path }), staleTime: LIST_REUSE_MS, retry: false });
  const pad = { paddingLeft: rowIndent(depth) };
  if (list.isPending) return <p className="py-1 text-xs text-fg3" style={pad}>…</p>;
  if (list.isError) return <p className="list-error py-1 text-xs text-del-ink" style={pad}>{errorText(list.error)}</p>;
  const entries = Array.isArray(list.data) ? list.data : [];
  if (entries.length === 0 && depth === 0) return <p className="p-3 text-sm text-fg3">Папка пуста</p>;
  return (
    <ul>
      {entries.map((e) => {
        const match = filter === "" || e.name.toLowerCase().includes(filter);
        if (!e.dir && !match) return null;
        const open = expanded.has(e.path);
        return (
          <li key={e.path}>
            <button
              type="button"
              className={`tree-row flex w-full items-center gap-1.5 py-1 pr-2 text-left text-sm hover:bg-soft ${e.ignored ? "text-fg3" : ""} ${e.dir && !match ? "opacity-50" : ""}`}
              style={pad}
              title={displayPath(e.path)}
              data-path={e.path}
              data-depth={depth}
              onClick={() => (e.dir ? toggle(e.path) : openFile(e.path, null))}
            >
              {e.dir ? (
                open ? <ChevronDown size={14} className="shrink-0 text-fg3" /> : <ChevronRight size={14} className="shrink-0 text-fg3" />
              ) : (
                <span className="w-3.5 shrink-0" />
              )}
              {e.dir ? <Folder size={14} className="shrink-0 text-fg3" /> : <File size={14} className="shrink-0 text-fg3" />}
              <span className="truncate">{e.name}</span>
            </button>
            {e.dir && open && <Listing path={e.path} depth={depth + 1} filter={filter} expanded={expanded} toggle={toggle} openFile={openFile} />}
          </li>
        );
      })}
    </ul>
  );
}

interface SearchState {
  field: string;
  query: string;
}

function Search({ root, openFile, state, setState }: {
  root: string;
  openFile: (path: string, line: number | null) => void;
  state: SearchState;
  setState: (s: SearchState) => void;
}) {
  const { field, query } = state;
  const grep = useQuery({
    queryKey: ["fs-grep", root, query],
    queryFn: () => invoke<GrepHit[]>("fs_grep", { root, query }),
    enabled: query.length >= 2,
    retry: false,
  });
  const hits = Array.isArray(grep.data) ? grep.data : [];
  return (
    <div className="flex flex-col">
      <div className="p-2">
        <input
          className="input w-full text-sm"
          placeholder="Текст в файлах проекта, Enter — искать"
          aria-label="Текст в файлах проекта"
          value={field}
          onChange={(e) => setState({ field: e.target.value, query })}
          onKeyDown={(e) => {
            if (e.key === "Enter") setState({ field, query: field.trim() });
          }}
        />
      </div>
      {query.length >= 2 &&
        (grep.isPending ? (
          <p className="px-3 text-sm text-fg3">Ищу…</p>
        ) : grep.isError ? (
          <p className="px-3 text-sm text-del-ink">{errorText(grep.error)}</p>
        ) : hits.length === 0 ? (
          <p className="px-3 text-sm text-fg3">Не нашлось</p>
        ) : (
          <ul className="grep-hits pb-2">
            {hits.map((h, i) => (
              <li key={i}>
                {(i === 0 || hits[i - 1].path !== h.path) && <div className="grep-path truncate px-3 pt-2 pb-0.5 text-xs font-semibold text-fg2">{h.path}</div>}
                <button
                  type="button"
                  className="grep-hit flex w-full gap-2 px-3 py-0.5 text-left font-mono text-xs hover:bg-soft"
                  onClick={() => openFile(`${root.replace(/\/+$/, "")}/${h.path}`, h.line)}
                >
                  <span className="shrink-0 text-fg3">{h.line}</span>
                  <span className="truncate">{h.text}</span>
                </button>
              </li>
            ))}
            {hits.length === GREP_LIMIT && <li className="px-3 pt-2 text-xs text-fg3">Показаны первые 200 совпадений — уточните запрос</li>}
          </ul>
        ))}
    </div>
  );
}

export function FilesTab({ root, composer, file }: { root: string; composer: ComposerOps | null; file: FileRequest | null }) {
  const client = useQueryClient();
  const [mode, setMode] = useState<"tree" | "search">("tree");
  const [filter, setFilter] = useState("");
  // Kept here so that going back from the viewer finds the same search and its hits.
  const [search, setSearch] = useState<SearchState>({ field: "", query: "" });
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [open, setOpen] = useState<{ path: string; line: number | null } | null>(file ? { path: file.path, line: file.line } : null);
  const toggle = (path: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const openFile = (path: string, line: number | null) => setOpen({ path, line });
  if (open) return <Viewer key={open.path} path={open.path} line={open.line} root={root} composer={composer} onBack={() => setOpen(null)} />;
  const modeButton = (id: "tree" | "search", label: string) => (
    <button type="button" aria-pressed={mode === id} className={`rounded-md px-2 py-0.5 text-sm ${mode === id ? "bg-muted font-medium" : "text-fg2 hover:bg-soft"}`} onClick={() => setMode(id)}>
      {label}
    </button>
  );
  return (
    <div className="files-tab flex flex-col">
      <div className="flex gap-1 px-2 pt-2">
        {modeButton("tree", "Дерево")}
        {modeButton("search", "Поиск в тексте")}
      </div>
      {mode === "search" ? (
        <Search root={root} openFile={openFile} state={search} setState={setSearch} />
      ) : (
        <>
          <div className="flex items-center gap-1 p-2">
            <input
              className="input min-w-0 flex-1 text-sm"
              placeholder="Найти среди открытых папок"
              aria-label="Найти среди открытых папок"
              value={filter}
              onChange={(e) => setFilter(e.target.value.toLowerCase())}
            />
            <button type="button" className="icon-btn" title="Обновить" aria-label="Обновить" onClick={() => void client.refetchQueries({ queryKey: listKey(root), exact: true })}>
              <RefreshCw size={14} />
            </button>
            <OpenInMenu path={root} folder />
          </div>
          <div className="truncate px-3 pb-1 text-xs text-fg3" title={root}>
            {displayPath(root)}
          </div>
          <Listing path={root} depth={0} filter={filter} expanded={expanded} toggle={toggle} openFile={openFile} />
        </>
      )}
    </div>
  );
}
