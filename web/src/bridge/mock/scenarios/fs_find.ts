import type { Scenario } from "../mock_bridge";

// File search under any root, over one small project tree: name matches first, then path matches,
// each by path length and then text, at most `limit`.

export const PROJECT_FILES = [
  "src/main.rs",
  "src/lib.rs",
  "src/ui/main_window.rs",
  "src/ui/markdown.rs",
  "docs/manual.md",
  "Cargo.toml",
  "README.md",
  "main/notes.txt",
  "tests/main_test.rs",
];

export function findFiles(query: string, limit: number): string[] {
  const q = query.toLowerCase();
  const name = (p: string) => p.slice(p.lastIndexOf("/") + 1).toLowerCase();
  const order = (a: string, b: string) => a.length - b.length || (a < b ? -1 : a > b ? 1 : 0);
  const byName = PROJECT_FILES.filter((p) => name(p).includes(q)).sort(order);
  const byPath = PROJECT_FILES.filter((p) => !name(p).includes(q) && p.toLowerCase().includes(q)).sort(order);
  return [...byName, ...byPath].slice(0, Math.max(0, limit));
}

export const fsFindScenario: Scenario = {
  fs_find: (args: { root?: unknown; query?: unknown; limit?: unknown }) => {
    if (typeof args?.root !== "string" || args.root === "") throw "не указана папка";
    return findFiles(String(args?.query ?? ""), typeof args?.limit === "number" ? args.limit : 50);
  },
};
