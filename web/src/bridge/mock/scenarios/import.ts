import type { Scenario } from "../mock_bridge";

// What other agent tools have on this computer: items of every kind, one that already exists, one
// that cannot be taken; applying reports two imported and one failure.

export const IMPORT_ITEMS = [
  { id: "i1", agent: "Claude Code", kind: "mcp", name: "github", detail: "npx -y @modelcontextprotocol/server-github", source: "~/.claude.json", exists: false, note: "", problem: null },
  { id: "i2", agent: "Codex", kind: "mcp", name: "everything", detail: "npx -y @modelcontextprotocol/server-everything", source: "~/.codex/config.toml", exists: true, note: "", problem: null },
  { id: "i3", agent: "Claude Code", kind: "skill", name: "pdf", detail: "Работа с PDF", source: "~/.claude/skills/pdf", exists: false, note: "", problem: null },
  { id: "i4", agent: "Claude Code", kind: "command", name: "review", detail: "Ревью изменений", source: "~/.claude/commands/review.md", exists: false, note: "", problem: null },
  { id: "i5", agent: "Kimi", kind: "agent", name: "tester", detail: "Пишет тесты", source: "~/.kimi/agents/tester.md", exists: false, note: "", problem: "нет описания" },
  { id: "i6", agent: "Claude Code", kind: "instructions", name: "CLAUDE.md", detail: "~/.claude/CLAUDE.md", source: "~/.claude/CLAUDE.md", exists: false, note: "Добавится в конец «О себе»", problem: null },
];

export const importScenario: Scenario = {
  import_scan: () => IMPORT_ITEMS.map((i) => ({ ...i })),
  import_apply: () => ({ imported: ["a", "b"], skipped: [], errors: ["tester: нет описания"] }),
};
