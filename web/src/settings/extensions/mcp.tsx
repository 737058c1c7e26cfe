import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { errorText, invoke } from "../../lib/invoke";
import { queryClient } from "../../lib/query";
import { Dialog } from "../../ui/dialog";
import { toast } from "../../ui/toast";
import type { SectionProps } from "../section";
import { Group, Muted, PlaceError, Segmented, Spinner, Switch } from "../ui";
import { ImportButton } from "./import_dialog";
import {
  entryOfForm,
  formOf,
  jsonTabText,
  mergedServers,
  parseServersJson,
  toolsText,
  userServers,
  type McpForm,
  type McpKind,
  type McpServerEntry,
} from "./mcp_form";
import { askConfirm } from "../../ui/confirm";

// "MCP-серверы": the user's and the trusted project's servers with their state, and the editor.

export const MCP_POLL_MS = 1000;

const STATES: Record<McpServerEntry["state"], { label: string; dot: string }> = {
  connected: { label: "Подключён", dot: "bg-add-ink" },
  connecting: { label: "Подключается…", dot: "bg-spark" },
  error: { label: "Ошибка", dot: "bg-del-ink" },
  disabled: { label: "Выключен", dot: "bg-fg3" },
  untrusted: { label: "Не запускается без доверия", dot: "bg-spark" },
};
const KINDS: Record<McpKind, string> = { stdio: "команда", http: "Streamable HTTP", sse: "HTTP+SSE" };

export const mcpListKey = (folder: string | null) => ["mcp-list", folder] as const;
const anyConnecting = (list: McpServerEntry[] | undefined) => !!list?.some((s) => s.enabled && s.state === "connecting");

export function McpSection({ folder }: SectionProps) {
  // Read every second while a server connects; the query's own rule skips hidden windows.
  const list = useQuery({
    queryKey: mcpListKey(folder),
    queryFn: () => invoke<McpServerEntry[]>("mcp_list", { cwd: folder }),
    refetchInterval: (q) => (anyConnecting(q.state.data) ? MCP_POLL_MS : false),
    retry: false,
  });
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [editor, setEditor] = useState<{ server: McpServerEntry | null; tab: "form" | "json" } | null>(null);
  const servers = list.data ?? [];

  const act = async (name: string, run: () => Promise<unknown>) => {
    setBusy((b) => new Set(b).add(name));
    try {
      await run();
    } catch (e) {
      toast(errorText(e), "error");
    }
    await queryClient.invalidateQueries({ queryKey: ["mcp-list"] });
    setBusy((b) => {
      const n = new Set(b);
      n.delete(name);
      return n;
    });
  };

  return (
    <>
      <Group title="Серверы" hint="MCP добавляет агенту инструменты других программ и сервисов. Агент вызывает их только с вашего разрешения, как остальные действия.">
        {list.isPending ? (
          <Muted>Читаем конфигурацию…</Muted>
        ) : list.isError ? (
          <PlaceError>{errorText(list.error)}</PlaceError>
        ) : servers.length === 0 ? (
          <Muted>Серверов пока нет. Добавьте локальный процесс или HTTP/SSE-сервер.</Muted>
        ) : (
          servers.map((s) =>
            s.trusted === false || s.state === "untrusted" ? (
              <div key={`${s.source}:${s.name}`} className="mcp-row flex items-start gap-3 rounded-xl border border-line px-3 py-2.5" data-server={s.name}>
                <AlertTriangle size={16} className="mt-0.5 text-spark-ink" aria-hidden />
                <div className="min-w-0 flex-1">
                  <div className="text-[14px] font-semibold">{s.name}</div>
                  <div className="text-[12px] text-fg3">{(s.changed ? "Файл проекта изменился — доверьте заново" : STATES[s.state].label) + " · проект"}</div>
                  <div className="truncate font-mono text-[12px] text-fg2">
                    {s.kind === "stdio"
                      ? [s.config?.command, ...(Array.isArray(s.config?.args) ? (s.config.args as string[]) : [])].filter(Boolean).join(" ")
                      : String(s.config?.url ?? "")}
                  </div>
                </div>
                {folder && (
                  <button
                    type="button"
                    className="btn btn-secondary btn-sm"
                    title="Серверы из .kavra/mcp.json и .mcp.json этой папки будут запускаться"
                    disabled={busy.has(s.name)}
                    onClick={() => void act(s.name, () => invoke("mcp_trust", { cwd: folder, trust: true, fingerprint: s.fingerprint ?? "" }))}
                  >
                    Доверять
                  </button>
                )}
              </div>
            ) : (
              <div key={`${s.source}:${s.name}`} className="mcp-row flex items-start gap-3 rounded-xl border border-line px-3 py-2.5" data-server={s.name}>
                <span className={`mt-1.5 h-2 w-2 shrink-0 rounded-full ${STATES[busy.has(s.name) ? "connecting" : s.state]?.dot ?? "bg-fg3"}`} aria-hidden />
                <button type="button" className="min-w-0 flex-1 text-left" onClick={() => setEditor({ server: s, tab: "form" })}>
                  <div className="text-[14px] font-semibold">{s.name}</div>
                  <div className="mcp-line text-[12px] text-fg3">
                    {[STATES[busy.has(s.name) ? "connecting" : s.state]?.label ?? s.state, KINDS[s.kind] ?? s.kind, s.source === "project" ? "проект" : "свой"].join(" · ") +
                      (s.enabled && !s.error ? ` · ${toolsText(s.toolCount ?? 0)}` : "")}
                  </div>
                  {s.error && <div className="selectable text-[12px] text-del-ink">{s.error}</div>}
                  {s.tools && s.tools.length > 0 && <div className="truncate text-[12px] text-fg3">{s.tools.join(" · ")}</div>}
                </button>
                <div className="flex shrink-0 items-center gap-1.5">
                  {s.source === "user" && (
                    <Switch
                      checked={s.enabled}
                      label={`${s.enabled ? "Выключить" : "Включить"} ${s.name}`}
                      onChange={(v) => void act(s.name, () => invoke("mcp_toggle", { name: s.name, enabled: v }))}
                    />
                  )}
                  {s.source === "project" && folder && (
                    <button
                      type="button"
                      className="btn btn-ghost btn-sm"
                      title="Серверы этой папки перестанут запускаться"
                      onClick={() => void act(s.name, () => invoke("mcp_trust", { cwd: folder, trust: false }))}
                    >
                      Не доверять
                    </button>
                  )}
                  <button type="button" className="btn btn-ghost btn-sm" disabled={busy.has(s.name)} onClick={() => void act(s.name, () => invoke("mcp_restart", { name: s.name }))}>
                    {busy.has(s.name) && <Spinner />}
                    Перезапустить
                  </button>
                  {s.source === "user" && (
                    <>
                      <button type="button" className="btn btn-ghost btn-sm" onClick={() => setEditor({ server: s, tab: "form" })}>
                        Изменить
                      </button>
                      <button
                        type="button"
                        className="btn btn-ghost btn-sm text-del-ink"
                        onClick={async () => {
                          if (await askConfirm(`Удалить MCP-сервер «${s.name}»? Его процесс будет остановлен.`, "Удалить")) void act(s.name, () => invoke("mcp_remove", { name: s.name }));
                        }}
                      >
                        Удалить
                      </button>
                    </>
                  )}
                </div>
              </div>
            ),
          )
        )}
      </Group>
      <Group
        title="Добавить"
        hint="Форма меняет только ваш файл ~/.kavra/mcp.json. Серверы проекта — в <папка проекта>/.kavra/mcp.json или .mcp.json (как у Claude Code): они запускаются только после «Доверять» (изменился файл — доверие нужно снова) и при одинаковом имени заменяют свои. «Из других агентов» — перенести серверы Claude Code, Claude Desktop, Codex, ZCode и Kimi."
      >
        <div className="flex flex-wrap gap-2">
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setEditor({ server: null, tab: "form" })}>
            Добавить сервер
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setEditor({ server: null, tab: "json" })}>
            Вставить JSON
          </button>
          <ImportButton />
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => void queryClient.invalidateQueries({ queryKey: ["mcp-list"] })}>
            Обновить список
          </button>
        </div>
      </Group>
      {editor && <McpEditor servers={servers} server={editor.server} tab={editor.tab} onClose={() => setEditor(null)} />}
    </>
  );
}

function McpEditor({ servers, server, tab: initialTab, onClose }: { servers: McpServerEntry[]; server: McpServerEntry | null; tab: "form" | "json"; onClose: () => void }) {
  const [tab, setTab] = useState(initialTab);
  const [form, setForm] = useState<McpForm>(() => formOf(server));
  const [json, setJson] = useState(() => jsonTabText(servers, server?.name ?? null));
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const patch = (p: Partial<McpForm>) => setForm((f) => ({ ...f, ...p }));
  const oldName = server?.name ?? null;

  const save = async () => {
    setError("");
    let saved: Record<string, Record<string, unknown>>;
    if (tab === "json") {
      const parsed = parseServersJson(json);
      if ("error" in parsed) return setError(parsed.error);
      saved = parsed.servers;
    } else {
      const built = entryOfForm(form, server !== null && !server.enabled);
      if ("error" in built) return setError(built.error);
      saved = { [built.name]: built.entry };
    }
    setSaving(true);
    try {
      await invoke("mcp_save", { config: { mcpServers: mergedServers(userServers(servers), oldName, saved) } });
      await queryClient.invalidateQueries({ queryKey: ["mcp-list"] });
      toast("MCP-конфигурация сохранена");
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const field = (label: string, value: string, onChange: (v: string) => void, opts: { placeholder?: string; hint?: string; area?: boolean; mono?: boolean } = {}) => (
    <label className="flex flex-col gap-1">
      <span className="font-semibold">{label}</span>
      {opts.area ? (
        <textarea className="input min-h-[90px] font-mono !text-[13px]" aria-label={label} placeholder={opts.placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input className={`input ${opts.mono ? "font-mono !text-[13px]" : ""}`} aria-label={label} placeholder={opts.placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
      )}
      {opts.hint && <span className="text-[12px] text-fg3">{opts.hint}</span>}
    </label>
  );

  return (
    <Dialog
      open
      onClose={onClose}
      label="MCP-сервер"
      width={640}
      title={server ? `Сервер «${server.name}»` : "Добавить MCP-сервер"}
      footer={
        <>
          <button type="button" className="btn btn-secondary btn-sm" onClick={onClose}>
            Отмена
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={saving} onClick={() => void save()}>
            {saving && <Spinner />}
            Сохранить
          </button>
        </>
      }
    >
      <div className="mcp-editor flex flex-col gap-4 text-[14px]">
        <Segmented
          label="Вид"
          value={tab}
          options={[
            { value: "form", label: "Форма" },
            { value: "json", label: "JSON" },
          ]}
          onChange={setTab}
        />
        {tab === "json" ? (
          <>
            <p className="text-[13px] text-fg3">Сохраняется пользовательский конфиг целиком</p>
            <label className="flex flex-col gap-1">
              <span className="font-semibold">Конфигурация</span>
              <textarea className="input min-h-[260px] font-mono !text-[13px]" aria-label="Конфигурация" value={json} onChange={(e) => setJson(e.target.value)} />
              <span className="text-[12px] text-fg3">
                Обёртка {'{"mcpServers": …}'} или просто {'{"имя": {…}}'}. Файлы проекта .kavra/mcp.json этой формой не изменяются.
              </span>
            </label>
          </>
        ) : (
          <>
            {field("Имя", form.name, (name) => patch({ name }), { placeholder: "my-tools" })}
            <div className="flex flex-col gap-1">
              <span className="font-semibold">Транспорт</span>
              <Segmented<McpKind>
                label="Транспорт"
                value={form.kind}
                options={[
                  { value: "stdio", label: "stdio" },
                  { value: "http", label: "HTTP" },
                  { value: "sse", label: "SSE" },
                ]}
                onChange={(kind) => patch({ kind })}
              />
            </div>
            {form.kind === "stdio" ? (
              <>
                {field("Команда", form.command, (command) => patch({ command }), {
                  placeholder: "npx",
                  hint: "Запускается на этом компьютере; вывод ошибок процесса попадает только в журнал.",
                  mono: true,
                })}
                {field("Аргументы через пробел", form.args, (args) => patch({ args }), { placeholder: "-y @modelcontextprotocol/server-everything", mono: true })}
                {field("Переменные окружения (JSON)", form.env, (env) => patch({ env }), { area: true })}
              </>
            ) : (
              <>
                {field("URL", form.url, (url) => patch({ url }), {
                  placeholder: "https://example.com/mcp",
                  hint: form.kind === "http" ? "Streamable HTTP: JSON-RPC по POST; сервер может ответить JSON или SSE." : "Прежний HTTP+SSE: GET-поток с событием endpoint для POST.",
                  mono: true,
                })}
                {field("HTTP-заголовки (JSON)", form.headers, (headers) => patch({ headers }), { area: true })}
              </>
            )}
            {field("Таймаут запроса, мс", form.timeout, (timeout) => patch({ timeout }), { mono: true })}
          </>
        )}
        {error && <p className="mcp-error selectable text-[13px] text-del-ink">{error}</p>}
      </div>
    </Dialog>
  );
}
