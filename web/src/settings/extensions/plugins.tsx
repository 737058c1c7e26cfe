import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { AlertTriangle, FolderOpen, Trash2 } from "lucide-react";
import { fileApi } from "../../lib/api";
import { errorText, invoke } from "../../lib/invoke";
import { displayPath } from "../../lib/paths";
import { toast } from "../../ui/toast";
import { Group, Muted, PlaceError, Spinner, Switch } from "../ui";
import { afterPluginChange, openPath } from "./common";
import { pluralText } from "./mcp_form";
import { askConfirm } from "../../ui/confirm";

// "Плагины": the installed plugins and installing from a folder or a repository.

interface PluginCounts {
  commands?: number;
  agents?: number;
  skills?: number;
  hooks?: number;
  mcp?: string[];
}

export interface PluginInfo extends PluginCounts {
  name: string;
  description?: string;
  version?: string;
  path: string;
  enabled: boolean;
}

/** A hook of a previewed plugin, its command as it will run. */
export interface CandidateHook {
  event: string;
  matcher?: string | null;
  command: string;
}

/** An MCP server of a previewed plugin: its command line or address as it will run. */
export interface CandidateServer {
  name: string;
  what: string;
}

export interface PluginCandidate extends PluginCounts {
  name: string;
  description?: string;
  version?: string;
  path: string;
  installed?: boolean;
  remote?: string | null;
  hookCommands?: CandidateHook[];
  mcpCommands?: CandidateServer[];
  /** What the install is bound to: it refuses a plugin whose files changed since this preview. */
  fingerprint?: string;
}

export const PREVIEW_LIMIT = 60;
const FILTER_FROM = 8;

/** "2 команды · 1 навык" or "пустой". */
export function componentSummary(p: PluginCounts): string {
  const parts = [
    [p.commands ?? 0, "команда", "команды", "команд"],
    [p.agents ?? 0, "субагент", "субагента", "субагентов"],
    [p.skills ?? 0, "навык", "навыка", "навыков"],
    [p.hooks ?? 0, "хук", "хука", "хуков"],
    [p.mcp?.length ?? 0, "MCP-сервер", "MCP-сервера", "MCP-серверов"],
  ] as const;
  const shown = parts.filter(([n]) => n > 0).map(([n, a, b, c]) => pluralText(n, a, b, c));
  return shown.length > 0 ? shown.join(" · ") : "пустой";
}

/** The candidates a filter leaves, at most sixty. */
export function shownCandidates(list: readonly PluginCandidate[], filter: string): PluginCandidate[] {
  const q = filter.trim().toLowerCase();
  const hit = q ? list.filter((c) => `${c.name} ${c.description ?? ""}`.toLowerCase().includes(q)) : list;
  return hit.slice(0, PREVIEW_LIMIT);
}

export function PluginsSection() {
  const plugins = useQuery({ queryKey: ["plugins"], queryFn: () => invoke<PluginInfo[]>("plugins_list"), retry: false });
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [source, setSource] = useState("");
  const [preview, setPreview] = useState<{ source: string; plugins: PluginCandidate[] } | null>(null);
  const [filter, setFilter] = useState("");

  const run = async <T,>(key: string, work: () => Promise<T>, changes = true): Promise<T | undefined> => {
    setBusy((b) => new Set(b).add(key));
    try {
      return await work();
    } catch (e) {
      toast(errorText(e), "error");
      return undefined;
    } finally {
      if (changes) await afterPluginChange();
      setBusy((b) => {
        const n = new Set(b);
        n.delete(key);
        return n;
      });
    }
  };

  const look = async () => {
    const s = source.trim();
    if (!s) return;
    const answer = await run("preview", () => invoke<{ source: string; plugins: PluginCandidate[] }>("plugin_preview", { source: s }), false);
    if (answer) {
      setPreview({ source: answer.source ?? s, plugins: Array.isArray(answer.plugins) ? answer.plugins : [] });
      setFilter("");
    }
  };

  const install = async (c: PluginCandidate) => {
    if (!preview) return;
    const done = await run(`install:${c.path}`, async () => {
      await invoke("plugin_install", { source: preview.source, path: c.path, fingerprint: c.fingerprint ?? "" });
      return true;
    });
    if (!done) return;
    toast(c.installed ? `Плагин «${c.name}» обновлён` : `Плагин «${c.name}» установлен`);
    setPreview((p) => p && { ...p, plugins: p.plugins.map((x) => (x.path === c.path ? { ...x, installed: true } : x)) });
  };

  const list = plugins.data ?? [];
  const candidates = preview ? shownCandidates(preview.plugins, filter) : [];

  return (
    <>
      <Group title="Установленные" hint="Плагин добавляет команды «/», субагентов, навыки, хуки и MCP-серверы. Выключенный не загружается.">
        {plugins.isPending ? (
          <Muted>Читаю плагины…</Muted>
        ) : plugins.isError ? (
          <PlaceError>{errorText(plugins.error)}</PlaceError>
        ) : list.length === 0 ? (
          <Muted>Плагинов пока нет.</Muted>
        ) : (
          list.map((p) => (
            <div key={p.name} className="plugin-row flex items-center gap-3 rounded-xl border border-line px-3 py-2.5" data-plugin={p.name}>
              <div className="min-w-0 flex-1">
                <div className="text-[14px] font-semibold">
                  {p.name} {p.version && <span className="text-[12px] font-normal text-fg3">{p.version}</span>}
                </div>
                {p.description && <div className="text-[13px] text-fg2">{p.description}</div>}
                <div className="text-[12px] text-fg3">{componentSummary(p)}</div>
              </div>
              <Switch
                checked={p.enabled}
                label={`${p.enabled ? "Выключить" : "Включить"} ${p.name}`}
                disabled={busy.has("toggle")}
                onChange={(v) => void run("toggle", () => invoke("plugin_toggle", { name: p.name, enabled: v }))}
              />
              <button type="button" className="icon-btn" title="Открыть папку плагина" aria-label="Открыть папку плагина" onClick={() => void openPath(p.path)}>
                <FolderOpen size={16} />
              </button>
              <button
                type="button"
                className="icon-btn"
                title="Удалить"
                aria-label="Удалить"
                disabled={busy.has("remove")}
                onClick={async () => {
                  if (await askConfirm(`Удалить плагин «${p.name}»? Его папка будет удалена.`, "Удалить")) void run("remove", () => invoke("plugin_remove", { name: p.name }));
                }}
              >
                <Trash2 size={16} />
              </button>
            </div>
          ))
        )}
      </Group>
      <Group
        title="Установить"
        hint="Папка плагина или ссылка на git-репозиторий (например, https://github.com/owner/plugins). Формат — как у плагинов Claude Code."
      >
        <div className="flex gap-2">
          <input
            className="input !min-h-9 !py-1 !text-[13px]"
            aria-label="Ссылка или папка плагина"
            placeholder="https://github.com/… или папка"
            value={source}
            onChange={(e) => setSource(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void look();
              }
            }}
          />
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            onClick={() =>
              void fileApi
                .pickFolder()
                .then((p) => p && setSource(p))
                .catch((e: unknown) => toast(errorText(e), "error"))
            }
          >
            Выбрать папку
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={!source.trim() || busy.has("preview")} onClick={() => void look()}>
            {busy.has("preview") && <Spinner />}
            Посмотреть
          </button>
        </div>
        {preview && (
          <div className="plugin-preview mt-3 flex flex-col gap-2 rounded-xl border border-line p-3">
            <p className="flex items-start gap-2 text-[13px] text-spark-ink">
              <AlertTriangle size={15} className="mt-0.5 shrink-0" aria-hidden />
              Хуки и MCP-серверы плагина запускают команды на вашем компьютере. Ставьте плагины только из источников, которым доверяете.
            </p>
            {preview.plugins.length > FILTER_FROM && (
              <input
                className="input !min-h-9 !py-1 !text-[13px]"
                aria-label={`Найти среди ${preview.plugins.length} плагинов`}
                placeholder={`Найти среди ${preview.plugins.length} плагинов`}
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
              />
            )}
            <div className="max-h-[320px] overflow-y-auto">
              {candidates.map((c) => (
                <div key={c.path} className="plugin-candidate flex items-center gap-3 border-b border-line py-2 last:border-0" data-path={c.path}>
                  <div className="min-w-0 flex-1">
                    <div className="text-[14px] font-semibold">
                      {c.name} {c.version && <span className="text-[12px] font-normal text-fg3">{c.version}</span>}
                    </div>
                    {c.description && <div className="text-[13px] text-fg2">{c.description}</div>}
                    <div className="text-[12px] text-fg3">{c.remote ? `из ${c.remote}` : componentSummary(c) + (c.path !== "." ? ` · ${c.path}` : "")}</div>
                    <CandidateCommands c={c} />
                  </div>
                  <button type="button" className="btn btn-secondary btn-sm" disabled={busy.has(`install:${c.path}`)} onClick={() => void install(c)}>
                    {busy.has(`install:${c.path}`) && <Spinner />}
                    {c.installed ? "Обновить" : "Установить"}
                  </button>
                </div>
              ))}
            </div>
            <p className="text-[12px] text-fg3">Источник: {displayPath(preview.source)}</p>
          </div>
        )}
      </Group>
    </>
  );
}

/** Every command the plugin will run, verbatim, so the user sees it before installing. */
function CandidateCommands({ c }: { c: PluginCandidate }) {
  const hooks = c.hookCommands ?? [];
  const servers = c.mcpCommands ?? [];
  if (hooks.length === 0 && servers.length === 0) return null;
  return (
    <ul className="plugin-commands mt-1 flex flex-col gap-0.5 text-[12px] text-fg2">
      {hooks.map((h, i) => (
        <li key={`h${i}`}>
          Хук {h.event}
          {h.matcher ? ` (${h.matcher})` : ""}: <code className="code-text whitespace-pre-wrap break-all font-mono">{h.command}</code>
        </li>
      ))}
      {servers.map((m, i) => (
        <li key={`m${i}`}>
          MCP-сервер «{m.name}»: <code className="code-text whitespace-pre-wrap break-all font-mono">{m.what}</code>
        </li>
      ))}
    </ul>
  );
}
