import { useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { errorText, invoke } from "../lib/invoke";
import { appInfoQuery } from "../settings/app_info";
import { Dialog } from "../ui/dialog";
import { DEFAULT_PATH, readRemoteLast, REMOTE_KINDS, writeRemoteLast, type RemoteChoice, type RemoteKind } from "./remote_last";

// The dialog that picks a project folder on an SSH server, in a Docker container or in WSL (only
// offered on Windows, the one system that has it). The back end checks the folder; its project
// address goes back to whoever opened the dialog.

interface KindText {
  option: string;
  explain: string;
  targetLabel: string;
  targetHint: string;
  pathLabel: string;
  pathHint: string;
  listLabel: string;
  /** Shown when the list loaded empty. */
  none?: string;
  command: string;
  staleMs: number;
}

export const KIND_TEXTS: Record<RemoteKind, KindText> = {
  ssh: {
    option: "Сервер (SSH)",
    explain:
      "Агент будет выполнять команды и править файлы на сервере; терминал, файлы и git проекта — тоже оттуда. Вход — по ключу SSH, как в Терминале (~/.ssh/config, ssh-agent).",
    targetLabel: "Сервер",
    targetHint: "user@host или имя из ~/.ssh/config",
    pathLabel: "Папка на сервере",
    pathHint: "~/project или /srv/app",
    listLabel: "Сервера из ~/.ssh/config",
    command: "ssh_hosts",
    staleMs: 60_000,
  },
  docker: {
    option: "Контейнер Docker",
    explain:
      "Агент будет работать внутри запущенного контейнера: команды, файлы, git и терминал — там. Нужна запущенная служба Docker (sudo systemctl start docker) и доступ к ней у вашего пользователя (группа docker).",
    targetLabel: "Контейнер",
    targetHint: "имя контейнера из docker ps",
    pathLabel: "Папка в контейнере",
    pathHint: "/app или ~",
    listLabel: "Запущенные контейнеры",
    none: "Запущенных контейнеров не видно — служба Docker не запущена, нет доступа к ней или контейнеров нет.",
    command: "docker_containers",
    staleMs: 5_000,
  },
  wsl: {
    option: "WSL",
    explain:
      "Агент будет работать в Linux внутри Windows (WSL): команды, файлы, git и терминал — там. Нужен установленный дистрибутив (wsl --install).",
    targetLabel: "Дистрибутив",
    targetHint: "Ubuntu или user@Ubuntu",
    pathLabel: "Папка в WSL",
    pathHint: "/app или ~",
    listLabel: "Дистрибутивы",
    none: "Дистрибутивов WSL не видно — установите: wsl --install (в Терминале Windows).",
    command: "wsl_distros",
    staleMs: 30_000,
  },
};

const SHOWN_NAMES = 6;
export const NO_URL = "проверка папки не вернула её адрес";

/** The line under the fields that names the known targets: the first six, "…" for more. */
export function namesLine(kind: RemoteKind, names: readonly string[]): string {
  if (names.length === 0) return KIND_TEXTS[kind].none ?? "";
  return `${KIND_TEXTS[kind].listLabel}: ${names.slice(0, SHOWN_NAMES).join(", ")}${names.length > SHOWN_NAMES ? "…" : ""}`;
}

// ---- the pending request -----------------------------------------------------------------------

interface Request {
  resolve(url: string | null): void;
}

let pending: Request | null = null;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((l) => l());

/**
 * Opens the remote-folder dialog; resolves with the chosen project URI, or null when the user
 * cancels or a second call takes the dialog over.
 */
export function openRemoteFolder(): Promise<string | null> {
  return new Promise((resolve) => {
    const before = pending;
    pending = { resolve };
    before?.resolve(null);
    changed();
  });
}

function settle(url: string | null): void {
  const request = pending;
  pending = null;
  changed();
  request?.resolve(url);
}

function subscribe(cb: () => void): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

/** The kinds a system can reach: WSL exists only on Windows, so Linux (and an unknown system) goes without it. */
export function offeredKinds(platform: string | undefined): readonly RemoteKind[] {
  return platform === undefined || platform === "linux" ? REMOTE_KINDS.filter((k) => k !== "wsl") : REMOTE_KINDS;
}

/** The remembered choice when its kind is offered here, else a fresh SSH choice. */
function startingChoice(kinds: readonly RemoteKind[]): RemoteChoice {
  const last = readRemoteLast();
  return kinds.includes(last.kind) ? last : { kind: "ssh", target: "", path: DEFAULT_PATH };
}

/** Mounted once by the main window's frame; draws the dialog while it is open. */
export function RemoteFolderDialogHost() {
  const request = useSyncExternalStore(subscribe, () => pending);
  const info = useQuery({ ...appInfoQuery(), staleTime: Infinity, enabled: request !== null });
  // The kinds depend on the system: the dialog waits for its answer (a failed one offers no WSL).
  if (!request || info.isPending) return null;
  // A second request keeps the dialog, and what the user typed, as it is.
  return <RemoteFolderDialog kinds={offeredKinds(info.data?.platform)} onDone={settle} />;
}

// ---- the dialog --------------------------------------------------------------------------------

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((n): n is string => typeof n === "string" && n !== "") : []);

function RemoteFolderDialog({ kinds, onDone }: { kinds: readonly RemoteKind[]; onDone(url: string | null): void }) {
  const [initial] = useState(() => startingChoice(kinds));
  const [kind, setKind] = useState<RemoteKind>(initial.kind);
  const [target, setTarget] = useState(initial.target);
  const [path, setPath] = useState(initial.path);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const texts = KIND_TEXTS[kind];

  // Only the current kind's list, and only while the dialog is open (it is mounted only then).
  const list = useQuery({
    queryKey: ["remote-targets", kind],
    queryFn: () => invoke<unknown>(texts.command).then(names),
    staleTime: texts.staleMs,
    retry: false,
  });
  const known = list.data ?? [];

  const choose = (next: RemoteKind) => {
    if (next === kind) return;
    setKind(next);
    setTarget("");
    setError("");
  };

  const connect = async () => {
    const t = target.trim();
    if (t === "" || busy) return;
    const p = path.trim();
    setBusy(true);
    setError("");
    try {
      const info = await invoke<{ url?: unknown }>("remote_check", { kind, target: t, path: p || DEFAULT_PATH });
      if (typeof info?.url !== "string" || info.url === "") throw NO_URL;
      // An empty path is checked as the home folder but remembered empty, so "~" shows again.
      writeRemoteLast({ kind, target: t, path: p });
      onDone(info.url);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const onEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void connect();
  };

  return (
    <Dialog
      open
      onClose={() => onDone(null)}
      title="Папка на сервере или в контейнере"
      width={540}
      className="remote-dialog"
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={() => onDone(null)}>
            Отмена
          </button>
          <button type="button" className="btn btn-primary" disabled={busy || target.trim() === ""} onClick={() => void connect()}>
            {busy && <Loader2 size={16} className="animate-spin" aria-hidden />}
            Подключиться
          </button>
        </>
      }
    >
      <div className="flex flex-col gap-4">
        <div className="remote-kinds flex gap-1 rounded-full bg-soft p-1" role="radiogroup" aria-label="Где папка">
          {kinds.map((k) => (
            <button
              key={k}
              type="button"
              role="radio"
              aria-checked={k === kind}
              className={`h-8 flex-1 rounded-full text-[13px] font-semibold ${k === kind ? "bg-surface text-fg shadow-soft" : "text-fg2"}`}
              onClick={() => choose(k)}
            >
              {KIND_TEXTS[k].option}
            </button>
          ))}
        </div>
        <p className="remote-explain text-sm text-fg2">{texts.explain}</p>
        <label className="flex flex-col gap-1.5 text-sm font-semibold">
          {texts.targetLabel}
          <input
            className="input font-normal"
            autoFocus
            list="remote-targets"
            placeholder={texts.targetHint}
            value={target}
            spellCheck={false}
            onChange={(e) => setTarget(e.target.value)}
            onKeyDown={onEnter}
          />
        </label>
        <datalist id="remote-targets">
          {known.map((n) => (
            <option key={n} value={n} />
          ))}
        </datalist>
        <label className="flex flex-col gap-1.5 text-sm font-semibold">
          {texts.pathLabel}
          <input
            className="input font-normal"
            placeholder={texts.pathHint}
            value={path}
            spellCheck={false}
            onChange={(e) => setPath(e.target.value)}
            onKeyDown={onEnter}
          />
        </label>
        {list.isSuccess && namesLine(kind, known) !== "" && <p className="remote-names text-xs text-fg3">{namesLine(kind, known)}</p>}
        {error !== "" && (
          <div className="remote-error selectable rounded-xl border border-line bg-del px-3 py-2 text-sm text-del-ink" role="alert">
            {error}
          </div>
        )}
      </div>
    </Dialog>
  );
}
