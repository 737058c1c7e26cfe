import type { MockBridge, Scenario } from "../mock_bridge";
import { chatsHooks, chatsScenario } from "./chats";

// A chat list for the sidebar: chats in the home folder (no `cwd` and an empty one), a local
// project with seven chats, an SSH server, a Docker container and a WSL distribution; three
// groups (one empty) and a chat of a deleted group; pinned and archived chats. `agent_runs`
// reports one chat running and one waiting for a decision, and a third chat's run ends just after
// the page asked, which leaves that chat unread.

export const SIDEBAR_GROUPS = [
  { id: "work", name: "Работа", color: "red" },
  { id: "home", name: "Дом", color: "green" },
  { id: "ideas", name: "Идеи", color: "blue" },
];

export const SIDEBAR_RUNNING = "s-run";
export const SIDEBAR_WAITING = "s-wait";
export const SIDEBAR_UNREAD = "s-fresh";

const HOUR = 3600;
const DAY = 86_400;

interface Seed {
  id: string;
  title: string;
  ago: number;
  cwd?: string;
  pinned?: boolean;
  archived?: boolean;
  group?: string;
}

const SEEDS: Seed[] = [
  { id: "s-pin", title: "Список дел на неделю", ago: 40 * DAY, pinned: true, group: "home" },
  { id: SIDEBAR_RUNNING, title: "Сборка проекта", ago: 1 * HOUR, cwd: "/home/user/projects/kavra", group: "work" },
  { id: SIDEBAR_WAITING, title: "Чистка каталога build", ago: 2 * HOUR, cwd: "/home/user/projects/kavra", group: "work" },
  { id: SIDEBAR_UNREAD, title: "Обзор логов сервера", ago: 3 * HOUR, cwd: "ssh://deploy@prod/var/log" },
  { id: "s-k3", title: "Тесты сайдбара", ago: 5 * HOUR, cwd: "/home/user/projects/kavra" },
  { id: "s-home1", title: "Рецепт борща", ago: 6 * HOUR, group: "home" },
  { id: "s-home2", title: "", ago: 7 * HOUR, cwd: "" },
  { id: "s-docker", title: "Миграции базы", ago: 1 * DAY + HOUR, cwd: "docker://pg-dev/app" },
  { id: "s-k4", title: "Переименование модулей", ago: 2 * DAY, cwd: "/home/user/projects/kavra" },
  { id: "s-k5", title: "Разбор ошибки сборки", ago: 3 * DAY, cwd: "/home/user/projects/kavra" },
  { id: "s-wsl", title: "Настройка WSL", ago: 4 * DAY, cwd: "wsl://Ubuntu/home/user" },
  { id: "s-k6", title: "Обновление зависимостей", ago: 9 * DAY, cwd: "/home/user/projects/kavra" },
  { id: "s-k7", title: "Черновик релиза", ago: 12 * DAY, cwd: "/home/user/projects/kavra", group: "gone" },
  { id: "s-arch1", title: "Старый отчёт", ago: 60 * DAY, archived: true },
  { id: "s-arch2", title: "Прошлогодний план", ago: 90 * DAY, cwd: "/home/user/projects/kavra", archived: true },
];

let seeded = false;

function seed(): void {
  if (seeded) return;
  seeded = true;
  const now = Math.floor(Date.now() / 1000);
  for (const s of SEEDS) {
    const chat: Record<string, unknown> & { id: string; messages: Record<string, unknown>[] } = {
      id: s.id,
      title: s.title,
      providerId: "kavra",
      model: "qwen3.8-max",
      pinned: s.pinned === true,
      createdAt: now - s.ago,
      updatedAt: now - s.ago,
      messages: [
        { id: `${s.id}-u`, role: "user", content: s.title || "Привет", status: "done", attachments: [], createdAt: now - s.ago },
      ],
    };
    if (s.cwd !== undefined) chat.cwd = s.cwd;
    if (s.archived) chat.archived = true;
    if (s.group) chat.group = s.group;
    chatsHooks.put(chat);
  }
}

/** Chats of the store ordered like the real list: pinned first, then newest. */
function ordered(list: Record<string, unknown>[]): Record<string, unknown>[] {
  return [...list].sort((a, b) => Number(b.pinned === true) - Number(a.pinned === true));
}

let settings: Record<string, unknown> = { groups: SIDEBAR_GROUPS };

export const sidebarHooks = {
  /** Puts the seed chats into the chat store now (the first list call does it otherwise). */
  seed,
  settings: () => JSON.parse(JSON.stringify(settings)) as Record<string, unknown>,
};

export const sidebarScenario: Scenario = {
  ...chatsScenario,
  local_chats_list: async (args: { q?: string | null }, mock: MockBridge) => {
    seed();
    const list = (await (chatsScenario.local_chats_list as (a: unknown, m: MockBridge) => unknown)(args, mock)) as Record<string, unknown>[];
    return ordered(list);
  },
  settings_get: () => ({ ...settings }),
  settings_set: (args: { patch: Record<string, unknown> }) => {
    settings = { ...settings, ...args.patch };
    return { ...settings };
  },
  agent_runs: (_args: unknown, mock: MockBridge) => {
    seed();
    setTimeout(() => void mock.emit("agent", { type: "end", chatId: SIDEBAR_UNREAD, msgId: "m-fresh", status: "done", error: null, notes: [] }), 30);
    return [
      { chatId: SIDEBAR_RUNNING, msgId: "m-run", state: { blocks: [{ type: "text", text: "Собираю…" }] } },
      {
        chatId: SIDEBAR_WAITING,
        msgId: "m-wait",
        state: { asks: [{ id: "ask-1", tool: "Bash", input: { command: "rm -rf build" } }] },
      },
      { chatId: SIDEBAR_UNREAD, msgId: "m-fresh", state: {} },
    ];
  },
  agent_stop: { value: null },
  pick_folder: () => "/home/user/projects/new-app",
};
