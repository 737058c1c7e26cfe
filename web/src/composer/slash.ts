// Slash commands: the built-ins, the user's commands and skills, the menu and the expansion on send.

import type { ModelKind } from "../models/catalogue";

/** A user command or skill as `commands_list` and `skills_list` give it. */
export interface ExtensionItem {
  name: string;
  description?: string | null;
  hint?: string | null;
  body?: string | null;
}

export interface Extensions {
  commands: ExtensionItem[];
  skills: ExtensionItem[];
}

export type BuiltinName = "init" | "review" | "compact" | "plan" | "new" | "model";

export interface Builtin {
  name: BuiltinName;
  aliases: string[];
  description: string;
  hint: string | null;
}

export const BUILTINS: readonly Builtin[] = [
  { name: "init", aliases: [], description: "Описать проект для агента: создать или дополнить AGENTS.md", hint: null },
  { name: "review", aliases: [], description: "Проверить незакоммиченные изменения: ошибки, риски, что поправить", hint: "<на что смотреть>" },
  { name: "compact", aliases: [], description: "Сжать историю разговора в краткое резюме сейчас", hint: "<что сохранить>" },
  { name: "plan", aliases: [], description: "Режим плана: агент только изучает и предлагает план", hint: "<задача>" },
  { name: "new", aliases: ["clear"], description: "Новый чат в этой же папке", hint: null },
  { name: "model", aliases: [], description: "Выбрать модель", hint: null },
];

export const INIT_PROMPT = [
  "Изучи этот проект и опиши его для агентов, которые будут здесь работать: создай в корне проекта файл AGENTS.md (если он уже есть — дополни и поправь его; если вместо него есть CLAUDE.md — работай с ним). Сначала посмотри README, файлы сборки и настройки (package.json, Cargo.toml, go.mod, pyproject.toml, Makefile и т. п.) и устройство папок. Пиши коротко и только то, что видно в файлах проекта, без общих советов:",
  "1. Что это за проект и из каких частей он состоит.",
  "2. Как собрать, запустить и проверить: команды сборки, тестов и линтера, как запустить один тест.",
  "3. Устройство кода: главные папки и что где лежит.",
  "4. Правила и соглашения проекта: стиль, именование, что нельзя трогать, как выкладывать.",
].join("\n");

export const REVIEW_PROMPT =
  "Проверь изменения в этом проекте, которые ещё не закоммичены (git status и git diff, вместе с новыми файлами); если незакоммиченного нет — последний коммит. Найди ошибки, уязвимости, пропущенные случаи и то, что сломает сборку или тесты. Для каждой находки — файл и строка, в чём проблема и как исправить; самое серьёзное — первым. Ничего не меняй, только отчёт. Если всё в порядке — так и скажи.";

export const PLAN_TOAST = "Режим плана: агент только изучает и предлагает план";

/** The text that opens the menu: "/" and a word still being typed. */
const MENU_TEXT = /^\/[\p{L}\p{N}_-]*$/u;
const BUILTIN_TEXT = /^\/([\p{L}\p{N}_-]+)(?:\s+([\s\S]*))?$/u;
const COMMAND_TEXT = /^\/(\S+)(?:\s+([\s\S]*))?$/u;
export const MENU_LIMIT = 12;

export type MenuEntry =
  | { kind: "builtin"; name: string; hint: string | null; description: string; builtin: Builtin }
  | { kind: "command" | "skill"; name: string; hint: string | null; description: string };

export function slashMenuOpen(text: string, kind: ModelKind): boolean {
  return kind === "chat" && MENU_TEXT.test(text);
}

const named = (items: readonly ExtensionItem[], name: string) => items.some((i) => i.name.toLowerCase() === name);

/** The menu for the typed word: built-ins (chat only, not shadowed), then commands, then skills; at most 12. */
export function slashMenu(text: string, kind: ModelKind, ext: Extensions): MenuEntry[] {
  const word = text.slice(1).toLowerCase();
  const out: MenuEntry[] = [];
  if (kind === "chat") {
    for (const b of BUILTINS) {
      if (named(ext.commands, b.name) || named(ext.skills, b.name)) continue;
      if (![b.name, ...b.aliases].some((n) => n.includes(word))) continue;
      out.push({ kind: "builtin", name: b.name, hint: b.hint, description: b.description, builtin: b });
    }
  }
  for (const c of ext.commands) {
    if (c.name.toLowerCase().includes(word)) out.push({ kind: "command", name: c.name, hint: c.hint || null, description: c.description || "команда" });
  }
  for (const s of ext.skills) {
    if (s.name.toLowerCase().includes(word)) out.push({ kind: "skill", name: s.name, hint: s.hint || null, description: s.description || "навык" });
  }
  return out.slice(0, MENU_LIMIT);
}

/** The built-in a sent text runs, with its argument; none when a user command or skill takes the name. */
export function matchBuiltin(text: string, ext: Extensions): { builtin: Builtin; arg: string } | null {
  const m = BUILTIN_TEXT.exec(text);
  if (!m) return null;
  const word = m[1].toLowerCase();
  const builtin = BUILTINS.find((b) => b.name === word || b.aliases.includes(word));
  if (!builtin) return null;
  for (const name of [word, builtin.name]) if (named(ext.commands, name) || named(ext.skills, name)) return null;
  return { builtin, arg: (m[2] ?? "").trim() };
}

/** The prompt a built-in sends, or null for the built-ins that act instead of sending. */
export function builtinPrompt(name: BuiltinName, arg: string): string | null {
  if (name === "init") return INIT_PROMPT + (arg ? `\n\nУчти: ${arg}` : "");
  if (name === "review") return REVIEW_PROMPT + (arg ? `\n\nОсобенно посмотри: ${arg}` : "");
  return null;
}

/**
 * A user command's body with `$ARGUMENTS` as the whole argument text and `$d` as its d-th word
 * (so `$0` is empty), the arguments after a blank line when the body has no placeholder; a skill's
 * instruction with the arguments; any other text unchanged.
 */
export function expandSlash(text: string, ext: Extensions): string {
  const m = COMMAND_TEXT.exec(text);
  if (!m) return text;
  const [, name, rest = ""] = m;
  const args = rest.trim();
  const command = ext.commands.find((c) => c.name === name);
  if (command) {
    const body = command.body ?? "";
    const words = args === "" ? [] : args.split(/\s+/);
    if (/\$ARGUMENTS|\$\d/.test(body)) {
      return body.replace(/\$ARGUMENTS|\$(\d)/g, (_, d: string | undefined) => (d === undefined ? args : (words[Number(d) - 1] ?? ""))).trim();
    }
    return (args ? `${body}\n\n${args}` : body).trim();
  }
  const skill = ext.skills.find((s) => s.name === name);
  if (skill) return `Используй навык «${skill.name}».` + (args ? `\n\n${args}` : "");
  return text;
}
