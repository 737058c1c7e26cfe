import { invoke } from "../lib/invoke";
import { plural } from "../lib/format";
import { displayPath } from "../lib/paths";

// What the project folder of a chat would run without being trusted: its hooks and MCP servers.

export interface ProjectHook {
  event: string;
  matcher?: string | null;
  command: string;
}

export interface HooksProject {
  files: string[];
  hooks: ProjectHook[];
  /** Of the hooks shown: `hooks_trust` gets it back and refuses hooks that changed since. */
  fingerprint: string;
  trusted: boolean;
  changed: boolean;
}

export interface McpProjectServer {
  name: string;
  kind?: string;
  what: string;
}

export interface McpProject {
  servers: McpProjectServer[];
  trusted: boolean;
  changed: boolean;
  file: string | null;
  /** Of the servers shown: `mcp_trust` gets it back and refuses files that changed since. */
  fingerprint: string;
}

export const TRUSTED_NOTE = "Папке проекта доверяете — со следующего ответа";

const EVENTS: Record<string, string> = {
  PreToolUse: "перед инструментом",
  PostToolUse: "после инструмента",
  UserPromptSubmit: "на вопрос",
  Stop: "в конце ответа",
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);

/** The hooks answer in a known shape; anything malformed gives no hooks. */
export function readHooks(raw: unknown): HooksProject {
  const r = isObject(raw) ? raw : {};
  const hooks = (Array.isArray(r.hooks) ? r.hooks : [])
    .filter(isObject)
    .map((h) => ({ event: String(h.event ?? ""), matcher: typeof h.matcher === "string" ? h.matcher : null, command: String(h.command ?? "") }));
  return { files: strings(r.files), hooks, fingerprint: typeof r.fingerprint === "string" ? r.fingerprint : "", trusted: r.trusted === true, changed: r.changed === true };
}

export function readMcp(raw: unknown): McpProject {
  const r = isObject(raw) ? raw : {};
  const servers = (Array.isArray(r.servers) ? r.servers : [])
    .filter(isObject)
    .map((s) => ({ name: String(s.name ?? ""), kind: typeof s.kind === "string" ? s.kind : undefined, what: String(s.what ?? "") }));
  return {
    servers,
    trusted: r.trusted === true,
    changed: r.changed === true,
    file: typeof r.file === "string" && r.file ? r.file : null,
    fingerprint: typeof r.fingerprint === "string" ? r.fingerprint : "",
  };
}

export const hooksProject = async (cwd: string) => readHooks(await invoke("hooks_project", { cwd }));
export const mcpProject = async (cwd: string) => readMcp(await invoke("mcp_project", { cwd }));

/** What waits for trust: the untrusted hooks and servers, empty lists when all is trusted. */
export function untrusted(hooks: HooksProject | null | undefined, mcp: McpProject | null | undefined) {
  return {
    hooks: hooks && !hooks.trusted ? hooks.hooks : [],
    servers: mcp && !mcp.trusted ? mcp.servers : [],
  };
}

/** The banner's line, or "" when nothing waits for trust. */
export function bannerText(hooks: HooksProject | null | undefined, mcp: McpProject | null | undefined): string {
  const waiting = untrusted(hooks, mcp);
  const what: string[] = [];
  if (waiting.hooks.length > 0) what.push(plural(waiting.hooks.length, "хук", "хука", "хуков"));
  if (waiting.servers.length > 0) what.push(plural(waiting.servers.length, "MCP-сервер", "MCP-сервера", "MCP-серверов"));
  if (what.length === 0) return "";
  const joined = what.join(" и ");
  const changed = (waiting.hooks.length > 0 && hooks?.changed) || (waiting.servers.length > 0 && mcp?.changed);
  return changed
    ? `Файлы проекта изменились (${joined}) — не запускаются, пока вы не доверите заново`
    : `В папке проекта ${joined} — не запускаются, пока вы не доверяете папке`;
}

export function hookLine(h: ProjectHook): string {
  return `Хук ${EVENTS[h.event] ?? h.event}${h.matcher ? ` (${h.matcher})` : ""}:`;
}

/** The closing note naming where the commands come from. */
export function sourcesNote(hooks: HooksProject | null | undefined, mcp: McpProject | null | undefined): string {
  const waiting = untrusted(hooks, mcp);
  const files = [...(waiting.hooks.length > 0 ? (hooks?.files ?? []) : []), ...(waiting.servers.length > 0 && mcp?.file ? [mcp.file] : [])];
  return `Из ${files.map(displayPath).join(", ")}. Доверяйте, только если знаете, что делают эти команды.`;
}
