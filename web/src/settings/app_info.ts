import { queryOptions } from "@tanstack/react-query";
import { appApi } from "../lib/api";

// What the program says of itself: version, the quick-question shortcut and start at login. Read
// anew after every change of the two window switches.

export const appInfoQuery = () =>
  queryOptions({
    queryKey: ["app-info"] as const,
    queryFn: () => appApi.info(),
    staleTime: 0,
    retry: false,
  });

/** The start-up notice when the quick-question keys were taken by another program, else null. */
export function shortcutProblemNotice(info: { shortcutProblem?: string | null }): string | null {
  return info.shortcutProblem ? `Быстрый вопрос выключен: ${info.shortcutProblem}. Другое сочетание — в настройках, раздел «Общие»` : null;
}
