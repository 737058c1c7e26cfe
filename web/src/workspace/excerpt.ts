import { displayPath } from "../lib/paths";
import { extensionOf, languageOf } from "./shared/languages";

// The quoted lines a viewer selection puts into the composer.

/** The path as the excerpt names it: relative to the project root when inside it. */
export function excerptPath(path: string, root: string): string {
  const base = root.replace(/\/+$/, "");
  if (base && path.startsWith(base + "/")) return path.slice(base.length + 1);
  return displayPath(path);
}

export function excerpt(path: string, root: string, lines: readonly string[], from: number, to: number): string {
  const where = from === to ? ` (строка ${from}):` : ` (строки ${from}–${to}):`;
  const body = lines.join("\n");
  const fence = body.includes("```") ? "````" : "```";
  const lang = languageOf(path) ? extensionOf(path) : "";
  return `\`${excerptPath(path, root)}\`${where}\n${fence}${lang}\n${body}\n${fence}\n`;
}

export const selectionLabel = (from: number, to: number) =>
  (from === to ? `Строка ${from}` : `Строки ${from}–${to}`) + " · Shift — расширить";
