import { DEFAULT_KEYBINDINGS } from "../frame/keys";

// The sixteen sections of the settings dialog and the search over every section, setting row and
// keyboard shortcut.

export interface SectionInfo {
  id: string;
  label: string;
  /** The navigation heading above it; null for the last section, which follows a divider. */
  group: string | null;
  words: string;
}

export const SECTIONS: readonly SectionInfo[] = [
  { id: "general", label: "Общие", group: "Основное", words: "окно уведомления ответы автозапуск" },
  { id: "appearance", label: "Внешний вид", group: "Основное", words: "тема шрифт масштаб оформление" },
  { id: "models", label: "Модели и провайдеры", group: "Основное", words: "ключ api провайдер openai anthropic deepseek ollama модели" },
  { id: "agent", label: "Агент", group: "Основное", words: "разрешения режим компьютер субагенты" },
  { id: "automations", label: "Автоматизации", group: "Основное", words: "расписание задачи по времени cron" },
  { id: "telegram", label: "Telegram", group: "Основное", words: "бот телефон" },
  { id: "shortcuts", label: "Горячие клавиши", group: "Основное", words: "клавиши сочетания hotkeys" },
  { id: "memory", label: "Память", group: "Возможности", words: "claude.md заметки о себе инструкции" },
  { id: "mcp", label: "MCP-серверы", group: "Возможности", words: "серверы инструменты" },
  { id: "plugins", label: "Плагины", group: "Возможности", words: "маркетплейс расширения" },
  { id: "skills", label: "Навыки", group: "Возможности", words: "skill.md" },
  { id: "commands", label: "Команды", group: "Возможности", words: "slash свои команды" },
  { id: "agents", label: "Субагенты", group: "Возможности", words: "свои субагенты" },
  { id: "hooks", label: "Хуки", group: "Возможности", words: "события" },
  { id: "usage", label: "Расход", group: "Данные", words: "токены стоимость рубли статистика траты" },
  { id: "about", label: "О приложении", group: null, words: "версия обновление" },
];

export const sectionLabel = (id: string): string => SECTIONS.find((s) => s.id === id)?.label ?? "";

/** [section, title, extra words] of every setting row that search reaches. */
const ROWS: readonly (readonly [string, string, string?])[] = [
  ["general", "Окно"],
  ["general", "Запускать при входе в систему", "автозапуск старт"],
  ["general", "Ответы"],
  ["general", "Показывать рассуждения", "мысли thinking размышления"],
  ["general", "Чтения и поиски подряд — одной строкой", "свернуть шаги"],
  ["general", "Выполненные команды подряд — одной строкой", "свернуть шаги"],
  ["general", "Вопрос, пока агент работает", "очередь направить дополнить"],
  ["general", "Уведомления", "оповещения"],
  ["general", "Уведомлять", "уведомления оповещения"],
  ["general", "Со звуком", "звук уведомления"],
  ["general", "Компьютер и чаты"],
  ["general", "Не давать компьютеру засыпать, пока агент работает", "сон спящий режим"],
  ["general", "Убирать старые чаты в архив", "архив"],
  ["appearance", "Интерфейс"],
  ["appearance", "Тема", "тёмная светлая ночная dark light"],
  ["appearance", "Масштаб", "zoom крупнее мельче размер"],
  ["appearance", "Код"],
  ["appearance", "Размер шрифта", "шрифт кода"],
  ["appearance", "Номера строк", "код"],
  ["appearance", "Переносить длинные строки", "перенос код"],
  ["models", "Кавра", "вход аккаунт баланс"],
  ["models", "Свои провайдеры", "ключ api openai anthropic deepseek ollama"],
  ["agent", "Разрешения"],
  ["agent", "Режим по умолчанию", "разрешения спрашивать без вопросов план правки"],
  ["agent", "Что умеет агент", "инструменты"],
  ["agent", "Команды в терминале", "bash"],
  ["agent", "Файлы"],
  ["agent", "Субагенты"],
  ["agent", "Интернет", "поиск страницы ссылки"],
  ["agent", "Навыки и команды"],
  ["agent", "Компьютер"],
  ["agent", "Модели"],
  ["agent", "Модель субагентов", "субагент модель"],
  ["agent", "Управление компьютером", "мышь клавиатура экран"],
  ["agent", "Разрешить агенту управлять компьютером", "мышь клавиатура экран"],
  ["agent", "Универсальный доступ", "разрешения macos"],
  ["agent", "Запись экрана", "снимок экрана разрешения macos"],
  ["telegram", "Бот", "токен botfather"],
  ["telegram", "Привязка", "код аккаунт"],
  ["telegram", "Работа"],
  ["telegram", "Принимать задания"],
  ["telegram", "Модель", "бот"],
  ["telegram", "Папка", "бот проект"],
  ["telegram", "Разрешения", "бот"],
  ["telegram", "Ответы", "бот подробно"],
  ["shortcuts", "Поле ввода и запросы", "enter отправить"],
  ["memory", "О себе и инструкции", "claude.md"],
  ["memory", "Заметки памяти"],
  ["memory", "Claude и файлы"],
  ["memory", "Подключить к Claude Code", "claude code"],
  ["memory", "Папка данных", ".kavra"],
  ["mcp", "Серверы", "mcp"],
  ["mcp", "Добавить", "mcp сервер"],
  ["plugins", "Установленные", "плагины"],
  ["plugins", "Установить", "плагины маркетплейс"],
  ["hooks", "Хуки", "события"],
  ["about", "Приложение", "версия"],
  ["about", "Поддержка", "помощь"],
];

export interface SearchEntry {
  kind: "section" | "row" | "key";
  section: string;
  title: string;
  /** Normalised title and words, made once. */
  normTitle: string;
  normWords: string;
}

/** Lower case in the Russian locale, "ё" as "е", white-space runs as one space, trimmed. */
export function normalize(text: string): string {
  return text.toLocaleLowerCase("ru-RU").replace(/ё/g, "е").replace(/\s+/g, " ").trim();
}

const entry = (kind: SearchEntry["kind"], section: string, title: string, words: string): SearchEntry => ({
  kind,
  section,
  title,
  normTitle: normalize(title),
  normWords: normalize(words),
});

/** Sections, then rows, then shortcuts: the order ties are broken in. */
export const SEARCH_ENTRIES: readonly SearchEntry[] = [
  ...SECTIONS.map((s) => entry("section", s.id, s.label, `${s.label} ${s.words}`)),
  ...ROWS.map(([section, title, extra]) => entry("row", section, title, `${title} ${sectionLabel(section)} ${extra ?? ""}`)),
  ...DEFAULT_KEYBINDINGS.map((b) => entry("key", "shortcuts", b.label, `${b.label} Горячие клавиши клавиши сочетание`)),
];

export const SEARCH_LIMIT = 30;

/** 0 title begins with the query, 1 title holds it, 2 title holds every word, 3 words hold every word; -1 no match. */
export function rankOf(e: Pick<SearchEntry, "normTitle" | "normWords">, q: string, words: readonly string[]): number {
  if (e.normTitle.startsWith(q)) return 0;
  if (e.normTitle.includes(q)) return 1;
  if (words.every((w) => e.normTitle.includes(w))) return 2;
  if (words.every((w) => e.normWords.includes(w))) return 3;
  return -1;
}

/** The hits of a query, best rank first, table order within a rank, at most 30; none for a blank query. */
export function searchSettings(query: string, entries: readonly SearchEntry[] = SEARCH_ENTRIES): SearchEntry[] {
  const q = normalize(query);
  if (!q) return [];
  const words = q.split(" ");
  const buckets: SearchEntry[][] = [[], [], [], []];
  for (const e of entries) {
    const rank = rankOf(e, q, words);
    if (rank >= 0) buckets[rank].push(e);
  }
  return buckets.flat().slice(0, SEARCH_LIMIT);
}
