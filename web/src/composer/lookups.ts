import { queryOptions } from "@tanstack/react-query";
import { bridge } from "../bridge/current";
import { invoke } from "../lib/invoke";
import type { ExtensionItem, Extensions } from "./slash";

// The composer's reads of the back end: the user's commands and skills, the files an `@` mention
// names, and the home folder. A failing call leaves its list empty.

export const MENTION_LIMIT = 12;
const REUSE_MS = 10_000;

const items = (x: unknown): ExtensionItem[] =>
  Array.isArray(x) ? x.filter((i): i is ExtensionItem => !!i && typeof i === "object" && typeof (i as ExtensionItem).name === "string") : [];

export const extensionsQuery = (cwd: string | null) =>
  queryOptions({
    queryKey: ["composer-extensions", cwd] as const,
    queryFn: async (): Promise<Extensions> => {
      const [commands, skills] = await Promise.all([
        invoke<unknown>("commands_list", { cwd }).catch(() => []),
        invoke<unknown>("skills_list", { cwd }).catch(() => []),
      ]);
      return { commands: items(commands), skills: items(skills) };
    },
    staleTime: REUSE_MS,
    retry: false,
  });

/** Paths of the mention menu; kept under a key of its own, since other lists ask for other limits. */
export const mentionQuery = (root: string, query: string) =>
  queryOptions({
    queryKey: ["composer-mention", root, query] as const,
    queryFn: async (): Promise<string[]> => {
      const found = await invoke<unknown>("fs_find", { root, query, limit: MENTION_LIMIT }).catch(() => []);
      return Array.isArray(found) ? found.filter((p): p is string => typeof p === "string").slice(0, MENTION_LIMIT) : [];
    },
    staleTime: REUSE_MS,
    retry: false,
  });

export const homeQuery = () =>
  queryOptions({
    queryKey: ["composer-home"] as const,
    queryFn: () => bridge.homeDir().catch(() => ""),
    staleTime: Infinity,
    retry: false,
  });

/** The mention being typed before the cursor: "@" and non-blank, non-"@" characters after a blank or the start. */
export function mentionToken(text: string, caret: number): { start: number; query: string } | null {
  const m = /(^|\s)@([^\s@]*)$/.exec(text.slice(0, caret));
  if (!m) return null;
  return { start: m.index + m[1].length, query: m[2] };
}

export const joinRoot = (root: string, path: string) => `${root.replace(/[/\\]+$/, "")}/${path}`;
