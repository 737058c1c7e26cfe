import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowDown, ArrowUp, Check, ChevronDown, ChevronRight, GitBranch, Minus, Plus, RefreshCw, Sparkles, Undo2 } from "lucide-react";
import { bridge } from "../bridge/current";
import { errorText, invoke } from "../lib/invoke";
import { formatTime } from "../lib/format";
import { baseName } from "../lib/paths";
import { queryKeys } from "../lib/query";
import { getSettings } from "../lib/settings";
import { Menu } from "../ui/menu";
import { toast } from "../ui/toast";
import { dotRadius, graphWidth, laneGraph, laneX, ROW_HEIGHT, rowSegments, type GraphRow } from "./git_graph";
import {
  cleanDiff,
  discardQuestion,
  filesArgs,
  isUntracked,
  letterBadge,
  LOG_LIMIT,
  messageModel,
  refHighlighted,
  splitShow,
  type FileAction,
  type GitBranch as Branch,
  type GitCommit,
  type GitFile,
  type GitStatus,
} from "./git_logic";
import { DiffView } from "./shared/diff_view";
import { askConfirm } from "../ui/confirm";

// The Git tab: the repository of the project folder, its changes, commit box, branches and history.

export const STATUS_POLL_MS = 5_000;
export const LOG_POLL_MS = 15_000;
export const NOT_A_REPO = "Папка проекта не в git-репозитории.";

export const gitKeys = {
  status: queryKeys.gitStatus,
  diff: (repo: string, path: string, staged: boolean) => ["git-diff", repo, path, staged] as const,
  diffs: (repo: string) => ["git-diff", repo] as const,
  log: (repo: string) => ["git-log", repo] as const,
  show: (repo: string, hash: string) => ["git-show", repo, hash] as const,
  branches: (repo: string) => ["git-branches", repo] as const,
};

type BusyKey = FileAction | "commit" | "push";

interface Actions {
  repo: string;
  busy: BusyKey | null;
  run: (key: BusyKey, work: () => Promise<void>) => Promise<void>;
  files: (action: FileAction, files: readonly GitFile[]) => void;
}

const TONE: Record<string, string> = { muted: "text-fg3", add: "text-add-ink", del: "text-del-ink" };

function Badge({ letter }: { letter: string }) {
  const b = letterBadge(letter);
  return (
    <span className={`git-badge w-4 shrink-0 text-center font-mono text-xs font-semibold ${TONE[b.tone]}`} title={b.label || undefined}>
      {b.badge}
    </span>
  );
}

function FileDiff({ repo, file, staged }: { repo: string; file: GitFile; staged: boolean }) {
  const diff = useQuery({
    queryKey: gitKeys.diff(repo, file.path, staged),
    queryFn: () => invoke<string>("git_diff", { repo, path: file.path, staged, untracked: isUntracked(file) }),
    retry: false,
    staleTime: 0,
  });
  if (diff.isPending) return <p className="px-2 py-1 text-xs text-fg3">Загружаю дифф…</p>;
  if (diff.isError) return <p className="px-2 py-1 text-xs text-del-ink">{errorText(diff.error)}</p>;
  const text = typeof diff.data === "string" ? cleanDiff(diff.data) : null;
  if (text === null) return <p className="px-2 py-1 text-xs text-fg3">Двоичный файл или без изменений текста</p>;
  return <DiffView diff={text} />;
}

function FileRow({ file, staged, actions }: { file: GitFile; staged: boolean; actions: Actions }) {
  const [open, setOpen] = useState(false);
  const letter = staged ? file.index : file.work;
  const slash = file.path.lastIndexOf("/");
  const folder = slash >= 0 ? file.path.slice(0, slash) : "";
  return (
    <li className="git-file group" data-path={file.path}>
      <div className="flex items-center gap-1.5 rounded-md px-2 py-1 text-sm hover:bg-soft" title={file.from ? `${file.from} → ${file.path}` : file.path}>
        <button type="button" className="flex min-w-0 flex-1 items-center gap-1.5 text-left" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={14} className="shrink-0 text-fg3" /> : <ChevronRight size={14} className="shrink-0 text-fg3" />}
          <span className="shrink-0">{baseName(file.path)}</span>
          <span className="min-w-0 flex-1 truncate text-xs text-fg3">{folder}</span>
        </button>
        <span className="row-actions hidden items-center gap-0.5 group-hover:flex group-focus-within:flex">
          {staged ? (
            <button type="button" className="icon-btn h-6 w-6" title="Убрать из подготовленных" aria-label="Убрать из подготовленных" onClick={() => actions.files("unstage", [file])}>
              <Minus size={14} />
            </button>
          ) : (
            <>
              <button type="button" className="icon-btn h-6 w-6" title="Вернуть как было" aria-label="Вернуть как было" onClick={() => actions.files("discard", [file])}>
                <Undo2 size={14} />
              </button>
              <button type="button" className="icon-btn h-6 w-6" title="Подготовить к коммиту" aria-label="Подготовить к коммиту" onClick={() => actions.files("stage", [file])}>
                <Plus size={14} />
              </button>
            </>
          )}
        </span>
        <Badge letter={letter} />
      </div>
      {open && (
        <div className="px-2 pb-2">
          <FileDiff repo={actions.repo} file={file} staged={staged} />
        </div>
      )}
    </li>
  );
}

function Section({ title, files, staged, actions, bulk }: {
  title: string;
  files: GitFile[];
  staged: boolean;
  actions: Actions;
  bulk?: { label: string; run: () => void };
}) {
  if (files.length === 0) return null;
  return (
    <section className="git-section" data-section={title}>
      <div className="flex items-center px-2 pt-2 pb-1 text-xs font-semibold text-fg3">
        <span className="flex-1">
          {title} · {files.length}
        </span>
        {bulk && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={bulk.run}>
            {bulk.label}
          </button>
        )}
      </div>
      <ul>
        {files.map((f) => (
          <FileRow key={f.path} file={f} staged={staged} actions={actions} />
        ))}
      </ul>
    </section>
  );
}

function CommitBox({ status, actions }: { status: GitStatus; actions: Actions }) {
  const [message, setMessage] = useState("");
  const [writing, setWriting] = useState(false);
  const staged = status.staged.length > 0;
  const blocked = message.trim() === "" || actions.busy !== null;
  const writeMessage = async () => {
    setWriting(true);
    try {
      const text = await invoke<string>("git_message", { repo: actions.repo, ...messageModel(getSettings().model) });
      setMessage(typeof text === "string" ? text : "");
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setWriting(false);
    }
  };
  const commit = (push: boolean) =>
    actions.run("commit", async () => {
      const hash = await invoke<string>("git_commit", { repo: actions.repo, message, all: !staged });
      setMessage("");
      if (push) {
        await invoke("git_push", { repo: actions.repo });
        toast(`Коммит ${hash} отправлен`);
      } else toast(`Коммит ${hash} сделан`);
    });
  return (
    <div className="commit-box flex flex-col gap-2 border-t border-line p-2">
      <textarea
        className="input min-h-16 resize-y text-sm"
        aria-label="Сообщение коммита"
        placeholder={staged ? "Сообщение коммита" : "Сообщение коммита (войдут все изменения)"}
        value={message}
        onChange={(e) => setMessage(e.target.value)}
      />
      <div className="flex flex-wrap items-center gap-2">
        <button
          type="button"
          className={`btn btn-secondary btn-sm ${writing ? "animate-pulse" : ""}`}
          title="Написать сообщение моделью по диффу"
          disabled={writing}
          onClick={() => void writeMessage()}
        >
          <Sparkles size={14} />
          Сообщение от модели
        </button>
        <div className="flex-1" />
        <button type="button" className="btn btn-primary btn-sm" disabled={blocked} onClick={() => void commit(false)}>
          {actions.busy === "commit" ? "Коммит…" : "Коммит"}
        </button>
        <button type="button" className="btn btn-secondary btn-sm" disabled={blocked} onClick={() => void commit(true)}>
          Коммит и отправить
        </button>
      </div>
    </div>
  );
}

function ChangesView({ status, actions }: { status: GitStatus; actions: Actions }) {
  if (status.staged.length + status.changed.length + status.conflicted.length === 0) {
    return <p className="p-4 text-sm text-fg3">Изменений нет — всё закоммичено.</p>;
  }
  return (
    <>
      <div className="min-h-0 flex-1 overflow-y-auto p-1">
        <Section title="Конфликты" files={status.conflicted} staged={false} actions={actions} />
        <Section title="Подготовлено" files={status.staged} staged actions={actions} bulk={{ label: "Убрать всё", run: () => actions.files("unstage", status.staged) }} />
        <Section title="Изменения" files={status.changed} staged={false} actions={actions} bulk={{ label: "Подготовить всё", run: () => actions.files("stage", status.changed) }} />
      </div>
      <CommitBox status={status} actions={actions} />
    </>
  );
}

function GraphCell({ row, width, head }: { row: GraphRow; width: number; head: boolean }) {
  const w = graphWidth(width);
  return (
    <svg className="git-graph shrink-0" width={w} height={ROW_HEIGHT} aria-hidden="true">
      {rowSegments(row).map((s, i) => (
        <line key={i} x1={s.x1} y1={s.y1} x2={s.x2} y2={s.y2} stroke="var(--fg-3)" strokeOpacity={0.55} strokeWidth={2} strokeLinecap="round" />
      ))}
      <circle cx={laneX(row.lane)} cy={15} r={dotRadius(head)} fill={head ? "var(--spark)" : "var(--fg-3)"} stroke="var(--surface)" strokeWidth={2} />
    </svg>
  );
}

function CommitDetails({ repo, hash }: { repo: string; hash: string }) {
  const show = useQuery({ queryKey: gitKeys.show(repo, hash), queryFn: () => invoke<string>("git_show", { repo, hash }), retry: false });
  if (show.isPending) return <p className="px-3 py-2 text-xs text-fg3">Открываю коммит…</p>;
  if (show.isError) return <p className="px-3 py-2 text-xs text-del-ink">{errorText(show.error)}</p>;
  const { header, diff } = splitShow(typeof show.data === "string" ? show.data : "");
  return (
    <div className="commit-details flex flex-col gap-2 px-3 py-2">
      <pre className="selectable max-h-48 overflow-auto whitespace-pre-wrap rounded-lg bg-soft p-2 font-mono text-xs">{header}</pre>
      {diff && <DiffView diff={diff} />}
    </div>
  );
}

function History({ repo }: { repo: string }) {
  const log = useQuery({
    queryKey: gitKeys.log(repo),
    queryFn: () => invoke<GitCommit[]>("git_log", { repo, limit: LOG_LIMIT }),
    refetchInterval: LOG_POLL_MS,
    retry: false,
  });
  const [open, setOpen] = useState<string | null>(null);
  if (log.isPending) return <p className="p-4 text-sm text-fg3">Читаю историю…</p>;
  if (log.isError) return <p className="p-4 text-sm text-del-ink">{errorText(log.error)}</p>;
  const commits = Array.isArray(log.data) ? log.data : [];
  if (commits.length === 0) return <p className="p-4 text-sm text-fg3">Коммитов пока нет.</p>;
  const graph = laneGraph(commits.map((c) => ({ hash: c.hash, parents: Array.isArray(c.parents) ? c.parents : [] })));
  return (
    <div className="git-history min-h-0 flex-1 overflow-y-auto py-1">
      <ul>
        {commits.map((c, i) => (
          <li key={c.hash} className="git-commit" data-hash={c.hash}>
            <button
              type="button"
              className={`flex w-full items-center gap-2 pr-2 text-left text-sm hover:bg-soft ${open === c.hash ? "bg-soft" : ""}`}
              style={{ height: ROW_HEIGHT }}
              title={`${c.hash.slice(0, 10)} · ${c.author}`}
              aria-expanded={open === c.hash}
              onClick={() => setOpen(open === c.hash ? null : c.hash)}
            >
              <GraphCell row={graph.rows[i]} width={graph.width} head={c.head} />
              {(Array.isArray(c.refs) ? c.refs : []).map((r) => (
                <span key={r} className={`ref-chip shrink-0 rounded px-1.5 text-xs ${refHighlighted(r, c.head) ? "bg-spark-soft text-spark-ink font-medium" : "bg-muted text-fg2"}`} data-on={refHighlighted(r, c.head) ? "1" : "0"}>
                  {r}
                </span>
              ))}
              <span className={`min-w-0 flex-1 truncate ${c.head ? "font-semibold" : ""}`}>{c.subject}</span>
              <span className="shrink-0 text-xs text-fg3">{formatTime(c.time)}</span>
            </button>
            {open === c.hash && <CommitDetails repo={repo} hash={c.hash} />}
          </li>
        ))}
      </ul>
      {commits.length >= LOG_LIMIT && <p className="px-3 py-2 text-xs text-fg3">Показаны последние 150 коммитов.</p>}
    </div>
  );
}

function BranchSwitcher({ repo, branch, onDone }: { repo: string; branch: string | null; onDone: () => void }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [field, setField] = useState("");
  const branches = useQuery({
    queryKey: gitKeys.branches(repo),
    queryFn: () => invoke<Branch[]>("git_branches", { repo }),
    enabled: open,
    retry: false,
    staleTime: 0,
  });
  const wanted = field.trim();
  const list = (Array.isArray(branches.data) ? branches.data : []).filter((b) => b.name.toLowerCase().includes(wanted.toLowerCase()));
  const canCreate = wanted !== "" && !(branches.data ?? []).some((b) => b.name === wanted);
  const close = () => {
    setOpen(false);
    setField("");
  };
  const switchTo = async (name: string, create: boolean) => {
    try {
      await invoke("git_switch", { repo, name, create });
      toast(create ? `Создана ветка ${name}` : `Ветка ${name}`);
      close();
    } catch (e) {
      toast(errorText(e), "error");
    }
    onDone();
  };
  return (
    <>
      <button ref={anchor} type="button" className="branch-button btn btn-ghost btn-sm min-w-0" title="Ветки" aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
        <GitBranch size={14} className="shrink-0" />
        <span className="truncate">{branch ?? "без ветки"}</span>
        <ChevronDown size={12} className="shrink-0" />
      </button>
      <Menu anchor={anchor} open={open} onClose={close} width={300} className="branch-popover">
        <div className="p-1">
          <input
            autoFocus
            className="input w-full text-sm"
            placeholder="Найти или создать ветку"
            aria-label="Найти или создать ветку"
            value={field}
            onChange={(e) => setField(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && canCreate) void switchTo(wanted, true);
            }}
          />
        </div>
        {branches.isError && <p className="px-3 py-1 text-xs text-del-ink">{errorText(branches.error)}</p>}
        {list.map((b) => (
          <button key={b.name} type="button" role="menuitem" className="menu-item branch-row" onClick={() => !b.current && void switchTo(b.name, false)}>
            <span className="w-4 shrink-0">{b.current && <Check size={14} />}</span>
            <span className="truncate">{b.name}</span>
          </button>
        ))}
        {canCreate && (
          <button type="button" role="menuitem" className="menu-item branch-create" onClick={() => void switchTo(wanted, true)}>
            <Plus size={14} /> Создать ветку «{wanted}»
          </button>
        )}
      </Menu>
    </>
  );
}

function Header({ status, actions, fetching, refresh }: { status: GitStatus; actions: Actions; fetching: boolean; refresh: () => void }) {
  const push = () =>
    actions.run("push", async () => {
      await invoke("git_push", { repo: actions.repo });
      toast("Отправлено");
    });
  return (
    <div className="git-header flex items-center gap-2 border-b border-line px-2 py-1.5">
      <BranchSwitcher repo={actions.repo} branch={status.branch} onDone={refresh} />
      {status.ahead > 0 && (
        <span className="flex items-center text-xs text-fg3" title="Коммитов не отправлено">
          <ArrowUp size={12} />
          {status.ahead}
        </span>
      )}
      {status.behind > 0 && (
        <span className="flex items-center text-xs text-fg3" title="Коммитов есть на сервере">
          <ArrowDown size={12} />
          {status.behind}
        </span>
      )}
      <div className="flex-1" />
      {(status.ahead > 0 || !status.upstream) && (
        <button type="button" className="btn btn-secondary btn-sm" disabled={actions.busy !== null} onClick={() => void push()}>
          Отправить
        </button>
      )}
      <button type="button" className="icon-btn" title="Обновить" aria-label="Обновить" onClick={refresh}>
        <RefreshCw size={14} className={fetching ? "animate-spin" : ""} />
      </button>
    </div>
  );
}

function Repository({ root, status, fetching }: { root: string; status: GitStatus; fetching: boolean }) {
  const client = useQueryClient();
  const repo = status.repo as string;
  const [busy, setBusy] = useState<BusyKey | null>(null);
  const [view, setView] = useState<"changes" | "history">("changes");
  const refresh = () => {
    void client.invalidateQueries({ queryKey: gitKeys.status(root) });
    void client.invalidateQueries({ queryKey: gitKeys.diffs(repo) });
    void client.invalidateQueries({ queryKey: gitKeys.log(repo) });
  };
  const run = async (key: BusyKey, work: () => Promise<void>) => {
    setBusy(key);
    try {
      await work();
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      setBusy(null);
      refresh();
    }
  };
  const files = async (action: FileAction, list: readonly GitFile[]) => {
    if (list.length === 0) return;
    if (action === "discard" && !(await askConfirm(discardQuestion(list), "Вернуть"))) return;
    void run(action, async () => {
      await invoke("git_files", { ...filesArgs(repo, action, list) });
    });
  };
  const actions: Actions = { repo, busy, run, files };
  const n = status.staged.length + status.changed.length + status.conflicted.length;
  const sub = (id: "changes" | "history", label: ReactNode) => (
    <button type="button" role="tab" aria-selected={view === id} className={`rounded-md px-2 py-0.5 text-sm ${view === id ? "bg-muted font-medium" : "text-fg2 hover:bg-soft"}`} onClick={() => setView(id)}>
      {label}
    </button>
  );
  return (
    <div className="flex h-full flex-col">
      <Header status={status} actions={actions} fetching={fetching} refresh={refresh} />
      <div className="flex gap-1 px-2 py-1.5" role="tablist">
        {sub("changes", n > 0 ? `Изменения · ${n}` : "Изменения")}
        {sub("history", "История")}
      </div>
      {view === "changes" ? <ChangesView status={status} actions={actions} /> : <History repo={repo} />}
    </div>
  );
}

export function GitTab({ root }: { root: string }) {
  const status = useQuery({
    queryKey: gitKeys.status(root),
    queryFn: () => invoke<GitStatus>("git_status", { root }),
    refetchInterval: STATUS_POLL_MS,
    retry: false,
    staleTime: 0,
  });
  const { refetch } = status;
  // The shell reports the window's focus; coming back to the window is when git may have moved.
  useEffect(
    () =>
      bridge.window.onFocusChanged((focused) => {
        if (focused) void refetch();
      }),
    [refetch],
  );
  if (status.isPending) return <p className="p-4 text-sm text-fg3">Смотрю git…</p>;
  if (status.isError) return <p className="p-4 text-sm text-del-ink">{errorText(status.error)}</p>;
  const s = status.data;
  if (!s || !s.repo) return <p className="p-4 text-sm text-fg3">{NOT_A_REPO}</p>;
  const norm: GitStatus = {
    ...s,
    staged: Array.isArray(s.staged) ? s.staged : [],
    changed: Array.isArray(s.changed) ? s.changed : [],
    conflicted: Array.isArray(s.conflicted) ? s.conflicted : [],
  };
  return <Repository root={root} status={norm} fetching={status.isFetching} />;
}
