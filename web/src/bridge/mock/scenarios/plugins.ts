import type { Scenario } from "../mock_bridge";

// Two installed plugins, and a marketplace whose preview offers 70 candidates.

interface Installed {
  name: string;
  description: string;
  version: string;
  path: string;
  enabled: boolean;
  commands: number;
  agents: number;
  skills: number;
  hooks: number;
  mcp: string[];
}

let installed: Installed[] = [
  { name: "review-kit", description: "Команды для ревью кода", version: "1.2.0", path: "/home/user/.kavra/plugins/review-kit", enabled: true, commands: 2, agents: 1, skills: 0, hooks: 0, mcp: [] },
  { name: "empty", description: "", version: "0.1.0", path: "/home/user/.kavra/plugins/empty", enabled: false, commands: 0, agents: 0, skills: 0, hooks: 0, mcp: [] },
];

export const PLUGIN_CANDIDATES = Array.from({ length: 70 }, (_, i) => ({
  name: `plugin-${String(i + 1).padStart(2, "0")}`,
  description: i === 41 ? "Проверка орфографии" : `Плагин номер ${i + 1}`,
  version: "1.0.0",
  path: i === 0 ? "." : `plugins/plugin-${i + 1}`,
  commands: i % 3,
  agents: 0,
  skills: i % 2,
  hooks: i === 5 ? 1 : 0,
  mcp: i === 5 ? ["srv"] : [],
  installed: i === 1,
  remote: i === 2 ? "https://github.com/example/remote-plugin" : null,
  hookCommands: i === 5 ? [{ event: "PreToolUse", matcher: "Bash", command: "/home/user/.kavra/plugins/plugin-06/check.sh --strict" }] : [],
  mcpCommands: i === 5 ? [{ name: "srv", what: "npx -y srv-mcp --port 7000" }] : [],
  fingerprint: `fp-${i + 1}`,
}));

export const pluginsScenario: Scenario = {
  plugins_list: () => installed.map((p) => ({ ...p })),
  plugin_preview: (args: { source: string }) => ({ source: args.source, plugins: PLUGIN_CANDIDATES.map((c) => ({ ...c })) }),
  plugin_install: (args: { path: string; fingerprint: string }) => {
    const c = PLUGIN_CANDIDATES.find((x) => x.path === args.path);
    if (!c || c.fingerprint !== args.fingerprint) throw new Error("файлы плагина изменились после просмотра — посмотрите его снова");
    if (c && !installed.some((p) => p.name === c.name)) {
      installed = [...installed, { name: c.name, description: c.description, version: c.version, path: `/home/user/.kavra/plugins/${c.name}`, enabled: true, commands: c.commands, agents: 0, skills: c.skills, hooks: c.hooks, mcp: c.mcp }];
    }
    return null;
  },
  plugin_toggle: (args: { name: string; enabled: boolean }) => {
    installed = installed.map((p) => (p.name === args.name ? { ...p, enabled: args.enabled } : p));
    return null;
  },
  plugin_remove: (args: { name: string }) => {
    installed = installed.filter((p) => p.name !== args.name);
    return null;
  },
  pick_folder: { value: "/home/user/my-plugin" },
  fs_open: { value: null },
};
