import type { LocalChat } from "../chat/types";
import type { ChatGroup } from "../lib/settings";
import { dayGroup } from "../lib/format";

// How the chat list is cut into sections and blocks. The list comes from the store already ordered
// (pinned first, then newest); every function here keeps that order inside what it builds.

export type SidebarView = "projects" | "groups" | "time";

export const VIEW_LABELS: Record<SidebarView, string> = {
  projects: "По проектам",
  groups: "По группам",
  time: "По дням",
};

export const PINNED_LABEL = "Закреплённые";
/** Chats a project block lists before "Ещё …". */
export const BLOCK_FIRST = 5;

export type ChatMark = "waiting" | "running" | "unread" | null;

/** One mark per chat, the first that holds: waiting, running, then unread (never for the chat on screen). */
export function chatMark(
  chatId: string,
  currentChatId: string | null,
  waiting: ReadonlySet<string>,
  running: ReadonlySet<string>,
  isUnread: (id: string) => boolean,
): ChatMark {
  if (waiting.has(chatId)) return "waiting";
  if (running.has(chatId)) return "running";
  if (chatId !== currentChatId && isUnread(chatId)) return "unread";
  return null;
}

export function splitArchived(chats: readonly LocalChat[]): { listed: LocalChat[]; archived: LocalChat[] } {
  const listed: LocalChat[] = [];
  const archived: LocalChat[] = [];
  for (const c of chats) (c.archived === true ? archived : listed).push(c);
  return { listed, archived };
}

export interface Section {
  label: string;
  chats: LocalChat[];
}

/** Consecutive chats with the same label: "Закреплённые" for a pinned chat, else the day group. */
export function daySections(chats: readonly LocalChat[]): Section[] {
  const out: Section[] = [];
  // One label per calendar day: a long list has many chats per day, and naming a month is slow.
  const byDay = new Map<string, string>();
  const labelOf = (t: number) => {
    const d = new Date(t * 1000);
    const day = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    let label = byDay.get(day);
    if (label === undefined) byDay.set(day, (label = dayGroup(t)));
    return label;
  };
  for (const c of chats) {
    const label = c.pinned ? PINNED_LABEL : labelOf(c.updatedAt);
    const last = out[out.length - 1];
    if (last && last.label === label) last.chats.push(c);
    else out.push({ label, chats: [c] });
  }
  return out;
}

export type FolderKind = "docker" | "wsl" | "ssh" | "local" | "home";

/** The project folder of a chat; absent and empty both mean the home folder (""). */
export const folderOf = (c: LocalChat): string => (typeof c.cwd === "string" ? c.cwd : "");

export function folderKind(folder: string): FolderKind {
  if (folder === "") return "home";
  if (folder.startsWith("docker://")) return "docker";
  if (folder.startsWith("wsl://")) return "wsl";
  if (folder.startsWith("ssh://")) return "ssh";
  return "local";
}

export interface ProjectBlock {
  folder: string;
  chats: LocalChat[];
  newest: number;
}

/** The chats that are not pinned, one block per folder, the block with the newest chat first. */
export function projectBlocks(chats: readonly LocalChat[]): ProjectBlock[] {
  const byFolder = new Map<string, ProjectBlock>();
  for (const c of chats) {
    if (c.pinned) continue;
    const folder = folderOf(c);
    let block = byFolder.get(folder);
    if (!block) byFolder.set(folder, (block = { folder, chats: [], newest: -Infinity }));
    block.chats.push(c);
    if (c.updatedAt > block.newest) block.newest = c.updatedAt;
  }
  // A stable sort keeps blocks with equal times in list order.
  return [...byFolder.values()].sort((a, b) => b.newest - a.newest);
}

export interface GroupBlock {
  group: ChatGroup;
  chats: LocalChat[];
}

/** One block per group in the setting's order, and the chats whose `group` names no group. */
export function groupBlocks(chats: readonly LocalChat[], groups: readonly ChatGroup[]): { blocks: GroupBlock[]; ungrouped: LocalChat[] } {
  const blocks = groups.map((group) => ({ group, chats: [] as LocalChat[] }));
  const byId = new Map(blocks.map((b) => [b.group.id, b]));
  const ungrouped: LocalChat[] = [];
  for (const c of chats) {
    if (c.pinned) continue;
    const block = c.group ? byId.get(c.group) : undefined;
    if (block) block.chats.push(c);
    else ungrouped.push(c);
  }
  return { blocks, ungrouped };
}

export const pinnedOf = (chats: readonly LocalChat[]) => chats.filter((c) => c.pinned);

/** The title a chat shows: "Новый чат" while it has none. */
export const chatTitle = (c: Pick<LocalChat, "title">) => (c.title && c.title.trim() !== "" ? c.title : "Новый чат");
