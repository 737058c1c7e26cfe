import { getSettings, patchSettings, type ChatGroup } from "../lib/settings";
import { cutCodePoints } from "../lib/text";
import { toast } from "../ui/toast";

// The user's chat groups live in the setting `groups`; a chat names its group in its `group` field.
// Deleting a group leaves that field alone: such chats simply show as ungrouped.

export interface GroupColour {
  id: string;
  label: string;
  hex: string;
}

export const GROUP_COLOURS: readonly GroupColour[] = [
  { id: "gray", label: "Серый", hex: "#8e8e93" },
  { id: "red", label: "Красный", hex: "#e5484d" },
  { id: "orange", label: "Оранжевый", hex: "#f76b15" },
  { id: "yellow", label: "Жёлтый", hex: "#e9a30c" },
  { id: "green", label: "Зелёный", hex: "#30a46c" },
  { id: "blue", label: "Синий", hex: "#3e63dd" },
  { id: "purple", label: "Фиолетовый", hex: "#8e4ec6" },
];

export const GROUP_NAME_CHARS = 60;
/** The settings keep at most this many groups and refuse the whole list beyond it. */
export const GROUP_LIMIT = 100;
export const GROUP_LIMIT_TEXT = "Групп уже 100 — больше не поместится. Удалите ненужную.";

/** The hex of a colour id; an unknown id gets gray's. */
export function colourHex(id: string): string {
  return (GROUP_COLOURS.find((c) => c.id === id) ?? GROUP_COLOURS[0]).hex;
}

/** A new group's colour: the first bright colour nobody uses, else one by turn. */
export function nextGroupColour(groups: readonly ChatGroup[]): string {
  const bright = GROUP_COLOURS.slice(1);
  const free = bright.find((c) => !groups.some((g) => g.color === c.id));
  return free ? free.id : GROUP_COLOURS[(groups.length % 6) + 1].id;
}

const cleanName = (name: string) => cutCodePoints(name.trim(), GROUP_NAME_CHARS).trim();

function newGroupId(): string {
  let id = "";
  while (id.length < 8) id += Math.random().toString(36).slice(2);
  return id.slice(0, 8);
}

/**
 * Appends a group. A blank name creates nothing, and neither does a 101st group, since the
 * settings would refuse either while the page went on showing it.
 */
export function createGroup(name: string): ChatGroup | null {
  const clean = cleanName(name);
  if (clean === "") return null;
  const groups = getSettings().groups;
  if (groups.length >= GROUP_LIMIT) {
    toast(GROUP_LIMIT_TEXT, "error");
    return null;
  }
  const group: ChatGroup = { id: newGroupId(), name: clean, color: nextGroupColour(groups) };
  patchSettings({ groups: [...groups, group] });
  return group;
}

/** Lays a patch over a group; a blank name keeps the old one and an unknown colour the old colour. */
export function updateGroup(id: string, patch: Partial<Omit<ChatGroup, "id">>): void {
  const groups = getSettings().groups;
  if (!groups.some((g) => g.id === id)) return;
  const next = groups.map((g) => {
    if (g.id !== id) return g;
    const name = patch.name === undefined ? g.name : cleanName(patch.name) || g.name;
    const color = patch.color !== undefined && GROUP_COLOURS.some((c) => c.id === patch.color) ? patch.color : g.color;
    return { ...g, name, color };
  });
  patchSettings({ groups: next });
}

export function deleteGroup(id: string): void {
  const groups = getSettings().groups;
  if (!groups.some((g) => g.id === id)) return;
  patchSettings({ groups: groups.filter((g) => g.id !== id) });
}
