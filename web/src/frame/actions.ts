import { fileApi } from "../lib/api";
import { getSettings, patchSettings } from "../lib/settings";
import { setTheme } from "../lib/theme";
import { effectiveKeys, keysLabel } from "./keys";

// The actions of the command centre: what each is called, the words it is found by, the shortcut it
// shows and what it does.

export interface CentreAction {
  id: string;
  title: string;
  keywords: string;
  /** The label of the shortcut that does the same, when there is one. */
  hint?: string;
  run: () => void;
}

/** What the actions act on: the frame's own operations. */
export interface CentreTarget {
  /** The current chat's project folder, or the new chat's; null when there is none. */
  folder: () => string | null;
  newChat: (folder?: string) => void;
  openChat: (id: string) => void;
  openSettings: (section: string) => void;
  toggleTerminal: () => void;
  toggleSidebar: () => void;
  find: () => void;
  toggleChanges: () => void;
  openFile: (path: string) => void;
  openRemoteFolder: () => Promise<string | null>;
  openIn: (editor: string, path: string) => void;
}

export interface EditorInfo {
  id: string;
  name: string;
}


const MODES: readonly [string, string, string, string][] = [
  ["mode-default", "Режим: спрашивать перед действиями", "разрешения агент", "default"],
  ["mode-edits", "Режим: правки сами", "разрешения агент", "acceptEdits"],
  ["mode-guarded", "Режим: сам, спросит при риске", "разрешения агент опасное риск", "guarded"],
  ["mode-auto", "Режим: без вопросов", "разрешения агент", "bypass"],
  ["mode-plan", "Режим: только план", "разрешения агент", "plan"],
];

const SECTIONS: readonly [string, string, string][] = [
  ["models", "Модели и провайдеры", "ключ провайдер"],
  ["memory", "Память", "заметки claude.md"],
  ["agent", "Настройки агента", "разрешения режим"],
  ["skills", "Навыки", "skill.md"],
  ["commands", "Свои команды", "slash /"],
  ["shortcuts", "Горячие клавиши", "сочетания"],
  ["appearance", "Внешний вид", "масштаб шрифт тема код"],
  ["telegram", "Telegram-бот", "телефон бот мессенджер удалённо"],
  ["plugins", "Плагины", "plugin claude code маркетплейс установить"],
  ["mcp", "MCP-серверы", "mcp инструменты серверы подключения"],
  ["automations", "Автоматизации", "расписание задачи по времени крон"],
  ["usage", "Расход токенов", "статистика токены стоимость"],
];

/** A mode action sets its mode, also when that mode is already on. */
function setMode(mode: string): void {
  patchSettings({ toggles: { mode } });
}

export function centreActions(t: CentreTarget, editors: readonly EditorInfo[]): CentreAction[] {
  const hint = (binding: string) => keysLabel(effectiveKeys(binding, getSettings().keybindings));
  const folder = t.folder();
  const actions: CentreAction[] = [
    { id: "new", title: "Новый чат", keywords: "задача", hint: hint("new-chat"), run: () => t.newChat() },
    {
      id: "folder",
      title: "Открыть папку проекта…",
      keywords: "проект папка workspace",
      // A failed dialog counts as no choice.
      run: () =>
        void fileApi
          .pickFolder()
          .then((chosen) => {
            if (typeof chosen === "string" && chosen !== "") t.newChat(chosen);
          })
          .catch(() => {}),
    },
    {
      id: "remote",
      title: "Открыть папку на сервере (SSH) или в контейнере Docker…",
      keywords: "ssh сервер remote удалённый проект docker контейнер",
      run: () =>
        void t
          .openRemoteFolder()
          .then((url) => {
            if (url) t.newChat(url);
          })
          .catch(() => {}),
    },
    { id: "terminal", title: "Терминал", keywords: "консоль shell terminal", hint: hint("terminal"), run: t.toggleTerminal },
    { id: "find", title: "Найти в чате", keywords: "поиск текст find", hint: hint("find"), run: t.find },
    { id: "pane", title: "Изменения и файлы проекта", keywords: "дифф дерево", hint: hint("changes"), run: t.toggleChanges },
    { id: "sidebar", title: "Боковая панель", keywords: "", hint: hint("sidebar"), run: t.toggleSidebar },
    ...MODES.map(([id, title, keywords, mode]) => ({ id, title, keywords, run: () => setMode(mode) })),
    { id: "theme-light", title: "Тема: светлая", keywords: "оформление", run: () => setTheme("light") },
    { id: "theme-dark", title: "Тема: тёмная", keywords: "оформление", run: () => setTheme("dark") },
    { id: "theme-system", title: "Тема: как в системе", keywords: "оформление", run: () => setTheme("system") },
    { id: "settings", title: "Настройки", keywords: "", hint: hint("settings"), run: () => t.openSettings("general") },
    ...SECTIONS.map(([section, title, keywords]) => ({ id: section, title, keywords, run: () => t.openSettings(section) })),
  ];
  if (folder) {
    for (const e of editors) {
      actions.push({
        id: `open-${e.id}`,
        title: `Открыть проект в ${e.name}`,
        keywords: "редактор ide открыть",
        run: () => t.openIn(e.id, folder),
      });
    }
  }
  return actions;
}

/** The actions whose title and keywords contain the query (already trimmed and in lower case). */
export function matchActions(actions: readonly CentreAction[], q: string): CentreAction[] {
  return actions.filter((a) => `${a.title} ${a.keywords}`.toLowerCase().includes(q));
}

/** The editors of an `editors_list` answer; anything malformed is left out. */
export function editorsOf(raw: unknown): EditorInfo[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (e): e is EditorInfo => typeof e === "object" && e !== null && typeof e.id === "string" && e.id !== "" && typeof e.name === "string",
  );
}
