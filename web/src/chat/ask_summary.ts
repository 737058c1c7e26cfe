import type { AskRequest, Block } from "./types";

// Texts of the desktop notifications about a run.

const lastComponent = (path: string) => {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
};

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

/** One line on what a pending question of the agent asks for. */
export function askSummary(request: AskRequest): string {
  const input = (request.input && typeof request.input === "object" ? request.input : {}) as Record<string, unknown>;
  switch (request.tool) {
    case "AskUserQuestion":
      return "Модель задала вопрос";
    case "ExitPlanMode":
      return "План готов — нужно одобрение";
    case "Bash":
      return "Выполнить: " + (str(input.description) ?? str(input.command) ?? "команду");
    case "WebFetch":
      return "Открыть страницу " + (str(input.url) ?? "");
  }
  if (request.mcp) return `Вызвать ${request.mcp.tool} (${request.mcp.server})`;
  if (request.tool === "Browser") {
    return input.action === "eval" ? "Выполнить скрипт на странице" : "Открыть в браузере " + (str(input.url) ?? "");
  }
  const path = str(request.preview?.path) ?? str(input.file_path) ?? str(input.path);
  const name = path !== null ? lastComponent(path) : "";
  return (request.tool === "Read" ? "Прочитать " : "Изменить ") + (name !== "" ? name : "файл");
}

/** The answer's text: its text blocks, in order. */
export function plainTextOf(blocks: readonly Block[] | null | undefined): string {
  if (!Array.isArray(blocks)) return "";
  return blocks
    .filter((b) => b && b.type === "text" && typeof b.text === "string")
    .map((b) => b.text as string)
    .join("\n");
}
