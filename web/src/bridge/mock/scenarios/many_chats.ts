import type { MockBridge, Scenario } from "../mock_bridge";
import { chatsHooks, chatsScenario } from "./chats";

// A long chat list for the sidebar bench: MANY_CHATS chats over two years, one every couple of
// hours, spread over 60 local project folders, a few remote ones and the home folder, with a
// handful pinned. Titles are made of a small vocabulary, so that a one-letter search keeps part of
// the list. `agent_runs` reports nothing running.

export const MANY_CHATS = 10_000;

const WORDS = ["Сборка", "проекта", "логи", "сервера", "тесты", "миграции", "базы", "обзор", "релиза", "план", "ошибка", "модуля", "kavra", "deploy", "отчёт", "идеи", "черновик", "зависимости"];
const FOLDERS = [
  ...Array.from({ length: 60 }, (_, i) => `/home/user/projects/app-${i}`),
  "ssh://deploy@prod/var/log",
  "docker://pg-dev/app",
  "wsl://Ubuntu/home/user",
  "",
];

/** The generated chats' titles and folders, newest first, the same on every call. */
export function manyChats(): { id: string; title: string; cwd: string; pinned: boolean; ago: number }[] {
  return Array.from({ length: MANY_CHATS }, (_, i) => ({
    id: `many-${i}`,
    title: `${WORDS[i % WORDS.length]} ${WORDS[(i * 7 + 3) % WORDS.length]} ${i}`,
    cwd: FOLDERS[(i * 13) % FOLDERS.length],
    pinned: i % 2000 === 5,
    // About one chat every two hours back from now.
    ago: i * 6300 + 60,
  }));
}

let seeded = false;

function seed(): void {
  if (seeded) return;
  seeded = true;
  const now = Math.floor(Date.now() / 1000);
  for (const c of manyChats()) {
    chatsHooks.put({
      id: c.id,
      title: c.title,
      providerId: "kavra",
      model: "qwen3.8-max",
      pinned: c.pinned,
      cwd: c.cwd,
      createdAt: now - c.ago,
      updatedAt: now - c.ago,
      messages: [],
    });
  }
}

let settings: Record<string, unknown> = {};

export const manyChatsScenario: Scenario = {
  ...chatsScenario,
  local_chats_list: (args: unknown, mock: MockBridge) => {
    seed();
    const list = (chatsScenario.local_chats_list as (a: unknown, m: MockBridge) => Record<string, unknown>[])(args, mock);
    return [...list].sort((a, b) => Number(b.pinned === true) - Number(a.pinned === true));
  },
  settings_get: () => ({ ...settings }),
  settings_set: (args: { patch: Record<string, unknown> }) => {
    settings = { ...settings, ...args.patch };
    return { ...settings };
  },
  agent_runs: () => [],
};
