import type { Scenario } from "../mock_bridge";

// The user's commands and skills, and the project's hooks and MCP servers with their trust. A
// folder ending in "/trusted" has its hooks and servers trusted already; trusting records the
// folder for the page's life, so the next answers say trusted.

export const MOCK_COMMANDS = [
  { name: "review", description: "Ревью по чек-листу команды", scope: "user", path: "/home/user/.kavra/commands/review.md", hint: "<файл>", body: "Проверь по чек-листу: $ARGUMENTS" },
  { name: "cmd", description: "", scope: "project", path: "/proj/.kavra/commands/cmd.md", hint: "", body: "Сделай $ARGUMENTS, начни с $1$0" },
];

export const MOCK_SKILLS = [{ name: "deploy", description: "Выкладка на сервер", scope: "user", path: "/home/user/.kavra/skills/deploy/SKILL.md" }];

// A trust whose fingerprint is not the one shown is refused, as the back end refuses files
// that changed after they were shown.
const CHANGED_TEXT = "файлы изменились — посмотрите их снова";

const trustedHooks = new Set<string>();
const trustedMcp = new Set<string>();

const folder = (args: { cwd?: unknown }) => (typeof args?.cwd === "string" ? args.cwd : "");

export const MOCK_AGENTS = [{ name: "reviewer", description: "Ревью изменений", scope: "plugin:review-kit", path: "/home/user/.kavra/plugins/review-kit/agents/reviewer.md", tools: ["Read", "Grep"] }];

// The user's own extensions as the settings list them, grown by `extension_create`.
const created: Record<string, { name: string; description: string; scope: string; path: string }[]> = { skill: [], command: [], agent: [] };
const folderOf = (kind: string) => `/home/user/.kavra/${kind}s`;
let hooksExist = true;

export const extensionsScenario: Scenario = {
  commands_list: () => [...MOCK_COMMANDS, ...created.command],
  skills_list: () => [...MOCK_SKILLS, ...created.skill],
  agents_list: () => [...MOCK_AGENTS, ...created.agent],
  extension_create: (args: { kind: string; name: string }) => {
    const path = args.kind === "skill" ? `${folderOf("skill")}/${args.name}/SKILL.md` : `${folderOf(args.kind)}/${args.name}.md`;
    (created[args.kind] ??= []).push({ name: args.name, description: "", scope: "user", path });
    return path;
  },
  extension_dir: (args: { kind: string }) => folderOf(args.kind),
  hooks_list: () => ({
    path: "/home/user/.kavra/hooks.json",
    exists: hooksExist,
    error: null,
    hooks: hooksExist
      ? [
          { event: "PreToolUse", matcher: "Bash", command: "~/.kavra/hooks/check-command.sh --strict", timeout: 30 },
          { event: "Notification", matcher: "", command: "notify-send Кавра", timeout: 5 },
        ]
      : [],
  }),
  hooks_file: () => {
    hooksExist = true;
    return "/home/user/.kavra/hooks.json";
  },
  fs_open: { value: null },
  hooks_project: (args: { cwd?: string }) => {
    const cwd = folder(args);
    return {
      files: [`${cwd}/.kavra/hooks.json`],
      hooks: [
        { event: "PreToolUse", matcher: "Bash", command: "./scripts/check.sh", timeout: 30 },
        { event: "Stop", matcher: "", command: "make lint", timeout: 60 },
      ],
      fingerprint: "f1",
      error: null,
      trusted: cwd.endsWith("/trusted") || trustedHooks.has(cwd),
      changed: false,
    };
  },
  hooks_trust: (args: { cwd?: string; trust?: boolean; fingerprint?: string }) => {
    const cwd = folder(args);
    if (args?.trust && args.fingerprint !== "f1") throw CHANGED_TEXT;
    if (args?.trust) trustedHooks.add(cwd);
    else trustedHooks.delete(cwd);
    return null;
  },
  mcp_project: (args: { cwd?: string }) => {
    const cwd = folder(args);
    return {
      servers: [{ name: "docs", kind: "stdio", what: "npx docs-server --root ." }],
      trusted: cwd.endsWith("/trusted") || trustedMcp.has(cwd),
      changed: false,
      error: null,
      file: `${cwd}/.mcp.json`,
      fingerprint: "m1",
    };
  },
  mcp_trust: (args: { cwd?: string; trust?: boolean; fingerprint?: string }) => {
    const cwd = folder(args);
    if (args?.trust && args.fingerprint !== "m1") throw CHANGED_TEXT;
    if (args?.trust) trustedMcp.add(cwd);
    else trustedMcp.delete(cwd);
    return null;
  },
};
