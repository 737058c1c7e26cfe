import { pluralWord } from "../../lib/format";

// The MCP server editor's rules without the screen: reading the JSON tab, building an entry from
// the form, and the configuration that a save writes.

export type McpKind = "stdio" | "http" | "sse";
export type ServerConfig = Record<string, unknown>;
export type Servers = Record<string, ServerConfig>;

export interface McpServerEntry {
  name: string;
  kind: McpKind;
  source: "user" | "project";
  enabled: boolean;
  state: "connected" | "connecting" | "error" | "disabled" | "untrusted";
  error?: string | null;
  toolCount?: number;
  tools?: string[];
  trusted?: boolean;
  changed?: boolean;
  /** On an untrusted project server: what `mcp_trust` gets back to trust exactly these files. */
  fingerprint?: string;
  config?: ServerConfig;
}

export interface McpForm {
  name: string;
  kind: McpKind;
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
  timeout: string;
}

export const DEFAULT_TIMEOUT = 60000;
export const STRING_MAP_HINT = 'JSON-объект со строковыми значениями, например {"KEY":"значение"}';

const isObject = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);
const pretty = (v: unknown) => JSON.stringify(v, null, 2);

export const toolsText = (n: number) => `${n} ${n === 1 ? "инструмент" : "инструментов"}`;
export const pluralText = (n: number, one: string, few: string, many: string) => `${n} ${pluralWord(n, one, few, many)}`;

export function formOf(server: McpServerEntry | null): McpForm {
  const c = server?.config ?? {};
  const kind: McpKind = server?.kind ?? "stdio";
  return {
    name: server?.name ?? "",
    kind,
    command: typeof c.command === "string" ? c.command : "",
    args: Array.isArray(c.args) ? c.args.filter((a) => typeof a === "string").join(" ") : "",
    env: isObject(c.env) ? pretty(c.env) : "{}",
    url: typeof c.url === "string" ? c.url : "",
    headers: isObject(c.headers) ? pretty(c.headers) : "{}",
    timeout: String(typeof c.timeout === "number" ? c.timeout : DEFAULT_TIMEOUT),
  };
}

/** The user's own servers as their file holds them; a switched-off one keeps `disabled`. */
export function userServers(list: readonly McpServerEntry[]): Servers {
  const out: Servers = {};
  for (const s of list) {
    if (s.source !== "user") continue;
    const config = { ...(s.config ?? {}) };
    if (!s.enabled) config.disabled = true;
    out[s.name] = config;
  }
  return out;
}

/** What the JSON tab starts with: the edited server alone, or every user server for a new one. */
export function jsonTabText(list: readonly McpServerEntry[], editing: string | null): string {
  const all = userServers(list);
  const servers = editing !== null ? { [editing]: all[editing] ?? {} } : all;
  return pretty({ mcpServers: servers });
}

/** The servers of the JSON tab: a {"mcpServers": …} wrapper or a bare map. */
export function parseServersJson(text: string): { servers: Servers } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: "Проверьте синтаксис JSON" };
  }
  if (!isObject(value)) return { error: "Нужен JSON-объект с серверами" };
  const servers = "mcpServers" in value ? value.mcpServers : value;
  if (!isObject(servers)) return { error: "mcpServers должен быть объектом" };
  return { servers: servers as Servers };
}

function stringMap(text: string, label: "env" | "headers"): Record<string, string> | string {
  if (!text.trim()) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return `${label}: ${STRING_MAP_HINT}`;
  }
  if (!isObject(value) || Object.values(value).some((v) => typeof v !== "string")) return `${label}: ${STRING_MAP_HINT}`;
  return value as Record<string, string>;
}

/** The entry the form describes, or the first failing check in order. */
export function entryOfForm(form: McpForm, switchedOff: boolean): { name: string; entry: ServerConfig } | { error: string } {
  const name = form.name.trim();
  if (!name) return { error: "Укажите имя сервера" };
  const t = form.timeout.trim();
  const timeout = /^\d+$/.test(t) ? Number(t) : NaN;
  if (!Number.isSafeInteger(timeout) || timeout < 1) return { error: "Таймаут — целое число миллисекунд, не меньше 1" };
  let entry: ServerConfig;
  if (form.kind === "stdio") {
    const env = stringMap(form.env, "env");
    if (typeof env === "string") return { error: env };
    const command = form.command.trim();
    if (!command) return { error: "Укажите команду" };
    const args = form.args.trim() ? form.args.trim().split(/\s+/) : null;
    entry = { command, ...(args ? { args } : {}), env, timeout };
  } else {
    const headers = stringMap(form.headers, "headers");
    if (typeof headers === "string") return { error: headers };
    const url = form.url.trim();
    if (!url.startsWith("https://") && !url.startsWith("http://")) return { error: "URL должен начинаться с https:// или http://" };
    entry = { type: form.kind, url, headers, timeout };
  }
  if (switchedOff) entry.disabled = true;
  return { name, entry };
}

/** Every user server, less the edited one's old name, plus the saved ones. */
export function mergedServers(current: Servers, oldName: string | null, saved: Servers): Servers {
  const out: Servers = {};
  for (const [name, config] of Object.entries(current)) if (name !== oldName) out[name] = config;
  return { ...out, ...saved };
}
