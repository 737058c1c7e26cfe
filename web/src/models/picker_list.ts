import { SERVICE_NAME, SERVICE_SOURCE, type ModelEntry } from "./catalogue";

// What the model picker lists: its tabs, the rows a search or a tab selects, and their sections.
// Pure, so the panel only draws what these return.

export const FAVORITES_TAB = "favorites";

/** The service models offered first, in this order, when they are listed. */
export const POPULAR_IDS = [
  "qwen3.8-max",
  "qwen3.8-flash",
  "deepseek-v4.1-flash",
  "deepseek-v4-pro",
  "kimi-k3.1-pro",
  "kimi-k3",
  "glm-5.3",
  "MiniMax-M2.5",
  "qwen3.5-omni-plus",
] as const;

export interface PickerTab {
  id: string;
  name: string;
  /** A provider template id for the tab's mark; null for the service and the favourites. */
  logo: string | null;
  count: number;
}

export interface PickerSection {
  title: string | null;
  rows: ModelEntry[];
}

/** One tab per source in the order of first appearance, led by the favourites when there are any. */
export function pickerTabs(models: readonly ModelEntry[], favorites: readonly string[]): PickerTab[] {
  const tabs: PickerTab[] = [];
  const favCount = models.filter((m) => favorites.includes(m.key)).length;
  if (favorites.length > 0) tabs.push({ id: FAVORITES_TAB, name: "Избранное", logo: null, count: favCount });
  for (const m of models) {
    const tab = tabs.find((t) => t.id === m.source);
    if (tab) tab.count += 1;
    else
      tabs.push({
        id: m.source,
        name: m.source === SERVICE_SOURCE ? SERVICE_NAME : m.sourceName,
        logo: m.source === SERVICE_SOURCE ? null : m.logo,
        count: 1,
      });
  }
  return tabs;
}

/** Tabs show only without a search, and only with more than one source or with favourites. */
export function tabsShown(tabs: readonly PickerTab[], search: string): boolean {
  if (search.trim() !== "") return false;
  const sources = tabs.filter((t) => t.id !== FAVORITES_TAB).length;
  return sources > 1 || tabs.some((t) => t.id === FAVORITES_TAB);
}

/** The tab a freshly opened panel shows: the current model's source, else the first source, else the service. */
export function firstTab(tabs: readonly PickerTab[], current: ModelEntry | null): string {
  if (current && tabs.some((t) => t.id === current.source)) return current.source;
  return tabs.find((t) => t.id !== FAVORITES_TAB)?.id ?? SERVICE_SOURCE;
}

function haystack(m: ModelEntry): string {
  return [m.id, m.label, m.vendor ?? "", m.service?.tag ?? "", m.sourceName].join(" ").toLowerCase();
}

/** With a search, every matching model; else the chosen tab's models. */
export function pickerRows(
  models: readonly ModelEntry[],
  search: string,
  tab: string,
  favorites: readonly string[],
): ModelEntry[] {
  const q = search.trim().toLowerCase();
  if (q) return models.filter((m) => haystack(m).includes(q));
  if (tab === FAVORITES_TAB) return models.filter((m) => favorites.includes(m.key));
  return models.filter((m) => m.source === tab);
}

const isServiceGroup = (title: string, serviceGroups: Set<string>) => serviceGroups.has(title);

/**
 * The sections of the rows: on the service tab without a search "Популярные" first; then the
 * service vendors (those starting with "Qwen" first), then each provider as "<name> · свой ключ".
 */
export function pickerSections(rows: readonly ModelEntry[], search: string, tab: string): PickerSection[] {
  const sections: PickerSection[] = [];
  if (tab === SERVICE_SOURCE && search.trim() === "") {
    const popular = POPULAR_IDS.map((id) => rows.find((m) => m.source === SERVICE_SOURCE && m.id === id)).filter(
      (m): m is ModelEntry => !!m,
    );
    if (popular.length > 0) sections.push({ title: "Популярные", rows: popular });
  }
  const groups = new Map<string, ModelEntry[]>();
  const serviceGroups = new Set<string>();
  for (const m of rows) {
    const title = m.source === SERVICE_SOURCE ? m.vendor || "Другие" : `${m.sourceName} · свой ключ`;
    if (m.source === SERVICE_SOURCE) serviceGroups.add(title);
    const list = groups.get(title);
    if (list) list.push(m);
    else groups.set(title, [m]);
  }
  const rank = (title: string) => (isServiceGroup(title, serviceGroups) ? (title.startsWith("Qwen") ? 0 : 1) : 2);
  const titles = [...groups.keys()].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  for (const title of titles) sections.push({ title, rows: groups.get(title)! });
  return sections;
}

/** The next highlighted row for a key: it starts before the first row and stays within the list. */
export function moveHighlight(index: number, key: "ArrowDown" | "ArrowUp", count: number): number {
  if (count === 0) return -1;
  if (key === "ArrowDown") return Math.min(index + 1, count - 1);
  return Math.max(index - 1, 0);
}
