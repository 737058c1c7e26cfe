// What the Git tab decides without drawing: status letters, the arguments of file actions, the
// model of a written message, diff and commit texts.

export interface GitFile {
  path: string;
  from?: string | null;
  index: string;
  work: string;
}

export interface GitStatus {
  repo: string | null;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  staged: GitFile[];
  changed: GitFile[];
  conflicted: GitFile[];
}

export interface GitCommit {
  hash: string;
  parents: string[];
  author: string;
  time: number;
  refs: string[];
  head: boolean;
  subject: string;
}

export interface GitBranch {
  name: string;
  current: boolean;
  upstream: string | null;
  updated: number;
}

export type Tone = "muted" | "add" | "del";

const LETTERS: Record<string, { badge: string; label: string; tone: Tone }> = {
  M: { badge: "M", label: "изменён", tone: "muted" },
  A: { badge: "A", label: "добавлен", tone: "add" },
  D: { badge: "D", label: "удалён", tone: "del" },
  R: { badge: "R", label: "переименован", tone: "muted" },
  C: { badge: "C", label: "скопирован", tone: "muted" },
  U: { badge: "U", label: "конфликт", tone: "del" },
  "?": { badge: "N", label: "новый, не в git", tone: "add" },
};

/** The badge of a status letter; a letter git may add later is shown as itself, unlabelled. */
export function letterBadge(letter: string): { badge: string; label: string; tone: Tone } {
  return Object.hasOwn(LETTERS, letter) ? LETTERS[letter] : { badge: letter, label: "", tone: "muted" };
}

export const isUntracked = (f: GitFile) => f.work === "?";

export type FileAction = "stage" | "unstage" | "discard";

export interface FilesArgs {
  repo: string;
  action: FileAction;
  paths: string[];
  untracked: string[] | null;
}

/** Discard must delete untracked files rather than restore them, so they travel apart. */
export function filesArgs(repo: string, action: FileAction, files: readonly GitFile[]): FilesArgs {
  if (action !== "discard") return { repo, action, paths: files.map((f) => f.path), untracked: null };
  return {
    repo,
    action,
    paths: files.filter((f) => !isUntracked(f)).map((f) => f.path),
    untracked: files.filter(isUntracked).map((f) => f.path),
  };
}

export function discardQuestion(files: readonly GitFile[]): string {
  return files.length === 1
    ? `Вернуть «${files[0].path}» как было? Изменения пропадут.`
    : `Вернуть ${files.length} файлов как было? Изменения пропадут.`;
}

export const DEFAULT_MODEL = "kavra:qwen3.8-max";

/** The provider and model of the chat-model setting; a model id may hold colons of its own. */
export function messageModel(setting: string): { providerId: string; model: string } {
  const key = setting === "" ? DEFAULT_MODEL : setting;
  const colon = key.indexOf(":");
  return colon < 0 ? { providerId: "kavra", model: key } : { providerId: key.slice(0, colon), model: key.slice(colon + 1) };
}

const GIT_HEAD = /^(diff --git|index |new file mode|deleted file mode|similarity|rename (from|to))/;

/** The diff without git's own header lines; null when nothing with text is left. */
export function cleanDiff(text: string): string | null {
  if (text.trim() === "") return null;
  return text
    .split("\n")
    .filter((l) => !GIT_HEAD.test(l))
    .join("\n");
}

/** `git_show` text cut into the commit's header and its patch. */
export function splitShow(text: string): { header: string; diff: string } {
  const at = text.indexOf("\ndiff --git ");
  if (at < 0) return { header: text.trim(), diff: "" };
  return { header: text.slice(0, at).trim(), diff: text.slice(at + 1) };
}

/** A ref chip stands out only for a local branch at HEAD: no remote, no tag. */
export const refHighlighted = (ref: string, head: boolean) => head && !ref.includes("/") && !ref.startsWith("метка");

export const LOG_LIMIT = 150;
