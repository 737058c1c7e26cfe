import type { Scenario } from "../mock_bridge";

// The user's MCP servers: "everything" connects on the third read of the list, "files" is switched
// off, and a project folder brings one untrusted server. Saving replaces the user's servers.

type Config = Record<string, unknown>;
let servers: Record<string, Config> = {
  everything: { command: "npx", args: ["-y", "@modelcontextprotocol/server-everything"], env: {}, timeout: 60000 },
  files: { type: "http", url: "https://files.example/mcp", headers: {}, timeout: 30000, disabled: true },
  search: { command: "uvx", args: ["search-mcp"], timeout: 60000 },
};
let reads = 0;
const trusted = new Set<string>();

const entry = (name: string, config: Config) => {
  const enabled = config.disabled !== true;
  const kind = config.type === "http" || config.type === "sse" ? config.type : "stdio";
  const connecting = name === "everything" && reads < 3;
  const state = !enabled ? "disabled" : connecting ? "connecting" : "connected";
  const tools = name === "everything" ? ["echo", "add"] : name === "search" ? ["search"] : [];
  return { name, kind, source: "user", enabled, state, error: null, toolCount: state === "connected" ? tools.length : 0, tools: state === "connected" ? tools : [], trusted: true, changed: false, config };
};

export const mcpHooks = {
  reads: () => reads,
  servers: () => JSON.parse(JSON.stringify(servers)) as Record<string, Config>,
};

export const mcpScenario: Scenario = {
  mcp_list: (args: { cwd?: string | null }) => {
    reads++;
    const list: unknown[] = Object.entries(servers).map(([n, c]) => entry(n, c));
    if (args?.cwd) {
      const ok = trusted.has(args.cwd);
      list.push({
        name: "docs",
        kind: "stdio",
        source: "project",
        enabled: true,
        state: ok ? "connected" : "untrusted",
        error: null,
        toolCount: ok ? 1 : 0,
        tools: ok ? ["lookup"] : [],
        trusted: ok,
        changed: false,
        ...(ok ? {} : { fingerprint: "m1" }),
        config: { command: "npx", args: ["docs-server", "--root", "."] },
      });
    }
    return list;
  },
  mcp_save: (args: { config: { mcpServers: Record<string, Config> } }) => {
    servers = { ...args.config.mcpServers };
    return null;
  },
  mcp_toggle: (args: { name: string; enabled: boolean }) => {
    const c = { ...servers[args.name] };
    if (args.enabled) delete c.disabled;
    else c.disabled = true;
    servers[args.name] = c;
    return null;
  },
  mcp_restart: { value: null },
  mcp_remove: (args: { name: string }) => {
    delete servers[args.name];
    return null;
  },
  mcp_trust: (args: { cwd: string; trust: boolean; fingerprint?: string }) => {
    // Only the fingerprint the list showed trusts, as the back end refuses files changed since.
    if (args.trust && args.fingerprint !== "m1") throw "файлы изменились — посмотрите их снова";
    if (args.trust) trusted.add(args.cwd);
    else trusted.delete(args.cwd);
    return null;
  },
};
