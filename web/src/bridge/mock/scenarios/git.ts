import type { Scenario } from "../mock_bridge";

// A small repository behind every project folder: two changed files and an untracked one, a history
// with a merge, and branches. Staging, committing, pushing, switching and writing a message change
// it the way git would. A folder under "/no-git/" is outside any repository; one under "/missing/"
// fails with the back end's text. `gitHooks.failNext` makes the next call of a command fail.

export const GIT_BRANCH = "feature/chat-view";

interface File {
  path: string;
  from: string | null;
  index: string;
  work: string;
}

interface Commit {
  hash: string;
  parents: string[];
  author: string;
  time: number;
  refs: string[];
  head: boolean;
  subject: string;
}

const T = 1_780_000_000;
const hash = (n: number) => n.toString(16).padStart(8, "0").repeat(5);

function initialLog(): Commit[] {
  const b = hash(1);
  const a = hash(2);
  const m = hash(3);
  const d = hash(4);
  return [
    { hash: d, parents: [m], author: "Анна", time: T + 400, refs: [GIT_BRANCH, `origin/${GIT_BRANCH}`], head: true, subject: "Панель чата: заголовок и ветка" },
    { hash: m, parents: [a, b], author: "Анна", time: T + 300, refs: [], head: false, subject: "Merge branch 'fix'" },
    { hash: a, parents: [b], author: "Борис", time: T + 200, refs: ["main", "метка v1"], head: false, subject: "Исправлена сборка" },
    { hash: b, parents: [], author: "Борис", time: T + 100, refs: [], head: false, subject: "Первый коммит" },
  ];
}

const state = {
  branch: GIT_BRANCH,
  upstream: `origin/${GIT_BRANCH}` as string | null,
  ahead: 1,
  behind: 0,
  staged: [] as File[],
  changed: [] as File[],
  branches: [] as { name: string; updated: number; upstream: string | null }[],
  log: [] as Commit[],
  failing: new Map<string, string>(),
  commits: 0,
};

function reset(): void {
  state.branch = GIT_BRANCH;
  state.upstream = `origin/${GIT_BRANCH}`;
  state.ahead = 1;
  state.behind = 0;
  state.staged = [];
  state.changed = [
    { path: "a.txt", from: null, index: " ", work: "M" },
    { path: "src/app.ts", from: null, index: " ", work: "M" },
    { path: "n.txt", from: null, index: " ", work: "?" },
  ];
  state.branches = [
    { name: GIT_BRANCH, updated: T + 400, upstream: `origin/${GIT_BRANCH}` },
    { name: "main", updated: T + 200, upstream: "origin/main" },
  ];
  state.log = initialLog();
  state.failing.clear();
  state.commits = 0;
}
reset();

export const gitHooks = {
  /** The next call of `cmd` fails with `text`. */
  failNext(cmd: string, text: string): void {
    state.failing.set(cmd, text);
  },
  /** Drops the upstream and the unsent commits (a branch never pushed). */
  noUpstream(): void {
    state.upstream = null;
    state.ahead = 0;
  },
  reset,
};

function checkFail(cmd: string): void {
  const text = state.failing.get(cmd);
  if (text !== undefined) {
    state.failing.delete(cmd);
    throw text;
  }
}

const copy = (f: File) => ({ ...f });

const DIFFS: Record<string, string> = {
  "a.txt": "diff --git a/a.txt b/a.txt\nindex 1234567..89abcde 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n первая строка\n-старая строка\n+новая строка\n",
  "src/app.ts": "diff --git a/src/app.ts b/src/app.ts\nindex 1111111..2222222 100644\n--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1 +1,2 @@\n export const app = 1;\n+export const pane = true;\n",
  "n.txt": "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+новый файл\n",
};

function repoOf(args: { repo?: unknown }): string {
  const repo = typeof args?.repo === "string" ? args.repo : "";
  if (repo === "" || repo.startsWith("/missing/")) throw "папка не найдена";
  return repo;
}

export const gitScenario: Scenario = {
  git_status: (args: { root?: string }) => {
    const root = typeof args?.root === "string" ? args.root : "";
    checkFail("git_status");
    if (root.startsWith("/missing/")) throw "папка не найдена";
    if (root.startsWith("/no-git/")) return { repo: null, branch: null, upstream: null, ahead: 0, behind: 0, staged: [], changed: [], conflicted: [] };
    return {
      repo: root,
      branch: state.branch,
      upstream: state.upstream,
      ahead: state.ahead,
      behind: state.behind,
      staged: state.staged.map(copy),
      changed: state.changed.map(copy),
      conflicted: [],
    };
  },
  git_diff: (args: { repo?: unknown; path?: unknown }) => {
    repoOf(args);
    checkFail("git_diff");
    return DIFFS[String(args?.path)] ?? "";
  },
  git_files: (args: { repo?: unknown; action?: unknown; paths?: unknown; untracked?: unknown }) => {
    repoOf(args);
    checkFail("git_files");
    const paths = Array.isArray(args.paths) ? (args.paths as string[]) : [];
    const untracked = Array.isArray(args.untracked) ? (args.untracked as string[]) : [];
    const take = (list: File[], names: string[]) => {
      const out = list.filter((f) => names.includes(f.path));
      return [out, list.filter((f) => !names.includes(f.path))] as const;
    };
    if (args.action === "stage") {
      const [moved, rest] = take(state.changed, paths);
      state.changed = rest;
      state.staged.push(...moved.map((f) => ({ ...f, index: f.work === "?" ? "A" : f.work, work: " " })));
    } else if (args.action === "unstage") {
      const [moved, rest] = take(state.staged, paths);
      state.staged = rest;
      state.changed.push(...moved.map((f) => ({ ...f, work: f.index === "A" ? "?" : f.index, index: " " })));
    } else if (args.action === "discard") {
      state.changed = state.changed.filter((f) => !paths.includes(f.path) && !untracked.includes(f.path));
    } else throw `неизвестное действие ${String(args.action)}`;
    return null;
  },
  git_commit: (args: { repo?: unknown; message?: unknown; all?: unknown }) => {
    repoOf(args);
    checkFail("git_commit");
    const message = typeof args.message === "string" ? args.message.trim() : "";
    if (message === "") throw "напишите сообщение коммита";
    if (args.all === true) {
      state.staged.push(...state.changed);
      state.changed = [];
    }
    state.staged = [];
    state.commits += 1;
    const h = hash(100 + state.commits);
    for (const c of state.log) {
      c.head = false;
      c.refs = c.refs.filter((r) => r !== state.branch);
    }
    state.log.unshift({ hash: h, parents: [state.log[0]?.hash ?? ""].filter(Boolean), author: "Вы", time: T + 1000 + state.commits, refs: [state.branch], head: true, subject: message.split("\n")[0] });
    state.ahead += 1;
    return h.slice(0, 7);
  },
  git_push: (args: { repo?: unknown }) => {
    repoOf(args);
    checkFail("git_push");
    state.upstream ??= `origin/${state.branch}`;
    state.ahead = 0;
    return null;
  },
  git_log: (args: { repo?: unknown; limit?: unknown }) => {
    repoOf(args);
    checkFail("git_log");
    const limit = typeof args.limit === "number" ? args.limit : 150;
    return state.log.slice(0, limit).map((c) => ({ ...c, parents: [...c.parents], refs: [...c.refs] }));
  },
  git_show: (args: { repo?: unknown; hash?: unknown }) => {
    repoOf(args);
    checkFail("git_show");
    const c = state.log.find((x) => x.hash === args.hash);
    if (!c) throw "неверный коммит";
    return `${c.hash}\nАвтор: ${c.author} <dev@example.com>\nДата:  2026-05-28 10:00\n\n    ${c.subject}\n\n a.txt | 2 +-\n 1 file changed\n\n${DIFFS["a.txt"]}`;
  },
  git_branches: (args: { repo?: unknown }) => {
    repoOf(args);
    checkFail("git_branches");
    return [...state.branches].sort((x, y) => y.updated - x.updated).map((b) => ({ ...b, current: b.name === state.branch }));
  },
  git_switch: (args: { repo?: unknown; name?: unknown; create?: unknown }) => {
    repoOf(args);
    checkFail("git_switch");
    const name = typeof args.name === "string" ? args.name.trim() : "";
    if (!/^[\w./-]+$/.test(name) || name.includes("..")) throw "неверное имя ветки";
    const exists = state.branches.some((b) => b.name === name);
    if (args.create === true) {
      if (exists) throw `ветка ${name} уже есть`;
      state.branches.push({ name, updated: T + 2000, upstream: null });
    } else if (!exists) throw "неверное имя ветки";
    state.branch = name;
    state.upstream = state.branches.find((b) => b.name === name)?.upstream ?? null;
    return null;
  },
  git_message: (args: { repo?: unknown; providerId?: unknown; model?: unknown }) => {
    repoOf(args);
    checkFail("git_message");
    return "Панель проекта: вкладки изменений, git и файлов";
  },
};
