import type { Block, LocalChat, LocalMessage } from "../chat/types";
import { codePointLength, cutCodePoints } from "../lib/text";
import { pairCalls, resultText } from "../steps/model";

// A chat written as one Markdown document: the questions, the answers and the agent's steps in a
// readable form. The same conversion of steps feeds the shared read-only copy of a chat.

export const CUT_CHARS = 4000;
export const CUT_MARK = "… (обрезано)";
export const NAME_CHARS = 80;
export const UNTITLED_EXPORT = "Чат";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** A long output, diff or result is cut to 4,000 characters with a note that it was cut. */
export function cutLong(text: string): string {
  return codePointLength(text) > CUT_CHARS ? `${cutCodePoints(text, CUT_CHARS)}\n${CUT_MARK}` : text;
}

/**
 * A fenced block: three backticks, or one more than the longest run of three or more backticks in
 * the text (four for three), so that no line of the text can close the fence early.
 */
export function fence(text: string, lang = ""): string {
  const body = text.replace(/\n+$/, "");
  const longest = Math.max(0, ...(body.match(/`{3,}/g) ?? []).map((run) => run.length));
  const mark = "`".repeat(longest >= 3 ? longest + 1 : 3);
  return `${mark}${lang}\n${body}\n${mark}`;
}


const metaOf = (r: Block | undefined): Record<string, unknown> => (r && isObject(r.meta) ? r.meta : {});
const inputOf = (b: Block): Record<string, unknown> => (isObject(b.input) ? b.input : {});
/** A call failed when its result says so; a refused call counts as failed too. */
const failMark = (r: Block | undefined) => (r?.is_error === true ? " — не получилось" : "");

function toolCall(use: Block, result: Block | undefined): string[] {
  const name = str(use.name);
  const input = inputOf(use);
  const meta = metaOf(result);
  const text = resultText(result);
  switch (name) {
    case "Bash": {
      const description = str(input.description).trim();
      const output = typeof meta.output === "string" ? meta.output : text;
      const shown = output.replace(/\n+$/, "");
      const head = "**Команда**" + (description ? ` — ${description}` : "") + failMark(result);
      return [head, fence(`$ ${str(input.command)}` + (shown ? `\n${cutLong(shown)}` : ""), "console")];
    }
    case "Write":
    case "Edit": {
      const verb = name === "Edit" ? "**Изменён**" : meta.created === true ? "**Создан**" : "**Перезаписан**";
      const path = str(input.file_path) || str(input.path) || str(meta.path);
      const parts = [`${verb} \`${path}\`${failMark(result)}`];
      if (typeof meta.diff === "string") parts.push(fence(cutLong(meta.diff.replace(/\n+$/, "")), "diff"));
      return parts;
    }
    case "Read":
      return [`*Прочитан \`${str(input.file_path) || str(input.path)}\`*`];
    case "Glob":
      return [`*Файлы «${str(input.pattern)}»*`];
    case "Grep":
      return [`*Поиск «${str(input.pattern)}»*`];
    case "TodoWrite":
    case "AskUserQuestion":
      return [];
    case "ExitPlanMode":
      return ["**План**", str(input.plan).trim()].filter(Boolean);
  }
  let title = name;
  if (name.startsWith("mcp__")) {
    // "mcp__<server>__<tool>"; a name without both parts leaves the server unknown.
    const parts = name.split("__");
    const named = parts.length >= 3;
    const server = str(meta.server) || (named ? parts[1] : "");
    const tool = str(meta.tool) || (named ? parts.slice(2).join("__") : parts.slice(1).join("__"));
    title = `${tool} (${server || "MCP"})`;
  }
  const out = [`**${title}**${failMark(result)}`, fence(JSON.stringify(input, null, 2), "json")];
  const shown = text.replace(/\n+$/, "");
  if (shown.trim() !== "") out.push(fence(cutLong(shown)));
  return out;
}

/** The parts of an answer's blocks, in order. */
export function blocksToParts(blocks: readonly Block[]): string[] {
  const { keys, results } = pairCalls(blocks);
  const parts: string[] = [];
  for (const b of blocks) {
    if (!isObject(b)) continue;
    switch (b.type) {
      case "text":
        if (str(b.text).trim() !== "") parts.push(str(b.text).trim());
        break;
      case "note":
        parts.push(`> **Вы:** ${str(b.text)}`);
        break;
      case "compaction":
        parts.push("*— контекст сжат —*");
        break;
      case "tool_use":
        parts.push(...toolCall(b, keys.has(b) ? results.get(keys.get(b)!) : undefined));
        break;
    }
  }
  return parts;
}

/** The body of an answer: its blocks converted, else its content. */
export function answerBody(m: LocalMessage): string {
  if (Array.isArray(m.blocks) && m.blocks.length > 0) return blocksToParts(m.blocks).join("\n\n");
  return m.content ?? "";
}

/** The note naming a message's attached files, or "" without any. */
export function filesNote(m: LocalMessage): string {
  const names = (m.attachments ?? []).map((a) => a.name);
  return names.length > 0 ? `*Файлы: ${names.join(", ")}*` : "";
}

/** The creation time as the document's second line shows it: long date and short time. */
export function exportDate(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString("ru-RU", { dateStyle: "long", timeStyle: "short" });
}

/** The whole chat as Markdown, ending with a new line. `label` gives a model's display name. */
export function chatMarkdown(chat: LocalChat, label: (model: string) => string): string {
  const parts: string[] = [`# ${chat.title?.trim() ? chat.title : UNTITLED_EXPORT}`];
  parts.push(`*${exportDate(chat.createdAt)}${chat.cwd ? ` · папка \`${chat.cwd}\`` : ""}*`);
  for (const m of chat.messages) {
    if (m.role === "user") {
      parts.push("## Вы");
      if (m.content) parts.push(m.content);
      const files = filesNote(m);
      if (files) parts.push(files);
      continue;
    }
    parts.push(`## ${m.model ? label(m.model) || m.model : "Ответ"}`);
    const body = answerBody(m);
    if (body) parts.push(body);
    if (m.status === "error") parts.push(m.error ? `*Ответ не получен: ${m.error}*` : "*Ответ не получен*");
    if (m.status === "stopped") parts.push("*Остановлено*");
  }
  return parts.join("\n\n") + "\n";
}

/** The offered file name: the title (or "Чат") cut to 80 characters, plus ".md". */
export function exportName(title: string): string {
  return cutCodePoints(title?.trim() ? title : UNTITLED_EXPORT, NAME_CHARS) + ".md";
}
