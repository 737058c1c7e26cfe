import { plural } from "../lib/format";

// The small texts that the step cards and the ask cards build from tool inputs.

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
export const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Cuts a text over 48 characters to 47 and "…"; a surrogate pair is never split. */
export function shortText(text: string): string {
  const chars = [...text];
  return chars.length > 48 ? chars.slice(0, 47).join("") + "…" : text;
}

/** The file name of a path. */
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/** The host of a URL without a leading "www." label; the text itself when it has no host. */
export function hostOf(url: unknown): string {
  if (typeof url !== "string") return "";
  try {
    return new URL(url).hostname.replace(/^www\./, "") || url;
  } catch {
    return url;
  }
}

/**
 * The address when it is a web page (http or https), else null: an answer's links come from the
 * model and the pages it read, and a "javascript:" or "file:" address must never become clickable.
 */
export function webAddress(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

/** A duration in seconds with at most one decimal, "" under 100 ms. */
export function formatDuration(ms: unknown): string {
  const n = num(ms);
  if (n === null || n < 100) return "";
  return `${new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 }).format(n / 1000)} с`;
}

export const files = (n: number) => plural(n, "файл", "файла", "файлов");

const KEY_NAMES: Record<string, string> = {
  cmd: "Ctrl",
  command: "Ctrl",
  ctrl: "Ctrl",
  control: "Ctrl",
  shift: "Shift",
  alt: "Alt",
  option: "Alt",
  opt: "Alt",
  win: "Win",
  super: "Win",
  meta: "Win",
  return: "Enter",
  enter: "Enter",
  escape: "Esc",
  esc: "Esc",
  backspace: "Backspace",
  delete: "Delete",
  tab: "Tab",
  space: "Пробел",
  up: "↑",
  down: "↓",
  left: "←",
  right: "→",
  pageup: "Page Up",
  pagedown: "Page Down",
};

/** Key combinations as a person writes them: "cmd+shift+s return" gives "Ctrl+Shift+S, Enter". */
export function writeKeys(text: string): string {
  return text
    .split(/\s+/)
    .filter(Boolean)
    .map((combo) =>
      combo
        .split("+")
        .map((name) => {
          const known = KEY_NAMES[name.toLowerCase()];
          if (known && Object.hasOwn(KEY_NAMES, name.toLowerCase())) return known;
          return [...name].length === 1 ? name.toUpperCase() : name;
        })
        .join("+"),
    )
    .join(", ");
}

const point = (v: unknown): string =>
  Array.isArray(v) && v.length === 2 && num(v[0]) !== null && num(v[1]) !== null ? `${Math.round(v[0])}, ${Math.round(v[1])}` : "";

const MODIFIER = /^(cmd|command|ctrl|control|alt|option|shift|win)(\+|$)/i;

const SCROLL: Record<string, string> = { up: "вверх", down: "вниз", left: "влево", right: "вправо" };

export interface ActionForms {
  doing: string;
  done: string;
  question: string;
}

/** The three forms of a Computer action: while it runs, once done, and as the consent question. */
export function computerForms(input: Record<string, unknown>): ActionForms {
  const action = typeof input.action === "string" ? input.action : "";
  const text = typeof input.text === "string" ? input.text : "";
  const p = point(input.coordinate);
  const same = (s: string, q = s): ActionForms => ({ doing: s, done: s, question: q + "?" });
  switch (action) {
    case "screenshot":
      return { doing: "Смотрю на экран", done: "Посмотрел на экран", question: "Посмотреть на экран?" };
    case "left_click": {
      const mods = MODIFIER.test(text) ? " с " + writeKeys(text) : "";
      return { doing: `Нажимаю в точке ${p}${mods}`, done: `Нажал в точке ${p}${mods}`, question: `Нажать в точке ${p}${mods}?` };
    }
    case "right_click":
      return same(`Правый клик в точке ${p}`);
    case "middle_click":
      return same(`Средний клик в точке ${p}`);
    case "double_click":
      return same(`Двойной клик в точке ${p}`);
    case "triple_click":
      return same(`Тройной клик в точке ${p}`);
    case "mouse_move":
      return { doing: `Навожу мышь на ${p}`, done: `Навёл мышь на ${p}`, question: `Навести мышь на ${p}?` };
    case "left_click_drag": {
      const s = point(input.start_coordinate);
      return { doing: `Перетаскиваю из ${s} в ${p}`, done: `Перетащил из ${s} в ${p}`, question: `Перетащить из ${s} в ${p}?` };
    }
    case "type": {
      const t = shortText(text.replace(/\r?\n/g, " ⏎ ").trim());
      return { doing: `Ввожу «${t}»`, done: `Ввёл «${t}»`, question: `Ввести «${t}»?` };
    }
    case "key": {
      const k = writeKeys(text);
      return { doing: `Нажимаю ${k}`, done: `Нажал ${k}`, question: `Нажать ${k}?` };
    }
    case "scroll": {
      const dir = typeof input.scroll_direction === "string" && Object.hasOwn(SCROLL, input.scroll_direction) ? SCROLL[input.scroll_direction] : "вниз";
      return { doing: `Прокручиваю ${dir}`, done: `Прокрутил ${dir}`, question: `Прокрутить ${dir}?` };
    }
    case "wait": {
      const d = num(input.duration) ?? 1;
      return { doing: `Жду ${d} с`, done: `Подождал ${d} с`, question: `Подождать ${d} с?` };
    }
    case "cursor_position":
      return { doing: "Смотрю, где курсор", done: "Узнал, где курсор", question: "Узнать, где курсор?" };
    default:
      return { doing: `Действие «${action}»`, done: `Действие «${action}»`, question: `Выполнить «${action}»?` };
  }
}

/** The doing and done forms of a Browser action. */
export function browserForms(input: Record<string, unknown>): { doing: string; done: string } {
  const action = typeof input.action === "string" && input.action !== "" ? input.action : "snapshot";
  switch (action) {
    case "open":
      return { doing: `Открываю ${hostOf(input.url)}`, done: `Открыл ${hostOf(input.url)}` };
    case "snapshot":
      return { doing: "Смотрю страницу", done: "Посмотрел страницу" };
    case "click":
      return { doing: `Нажимаю элемент ${String(input.index ?? "")}`, done: `Нажал элемент ${String(input.index ?? "")}` };
    case "type":
      return { doing: `Ввожу «${String(input.text ?? "")}»`, done: `Ввёл «${String(input.text ?? "")}»` };
    case "back":
      return { doing: "Возвращаюсь назад", done: "Вернулся назад" };
    case "screenshot":
      return { doing: "Снимаю страницу", done: "Снимок страницы" };
    case "eval":
      return { doing: "Выполняю скрипт на странице", done: "Выполнил скрипт на странице" };
    case "close":
      return { doing: "Закрываю вкладку", done: "Закрыл вкладку браузера" };
    default:
      return { doing: action, done: action };
  }
}

/** What an "always" rule allows, in words. */
export function describeRule(rule: string): string {
  const guard = /^Guard\((.*)\)$/.exec(rule);
  if (guard) {
    const parts = guard[1].split("|").filter((p) => p !== "");
    if (parts.length <= 1) return parts[0] ?? rule;
    return parts.slice(0, -1).join(", ") + " и " + parts[parts.length - 1];
  }
  const bashPrefix = /^Bash\((.*):\*\)$/.exec(rule);
  if (bashPrefix) return `команды «${bashPrefix[1]}…»`;
  if (/^Bash\(.*\)$/.test(rule)) return "эту команду";
  const fetch = /^WebFetch\((.*)\)$/.exec(rule);
  if (fetch) return `страницы ${fetch[1]}`;
  if (rule === "Browser(eval)") return "скрипты на страницах браузера";
  const browser = /^Browser\((.*)\)$/.exec(rule);
  if (browser) return `${browser[1]} в браузере`;
  const fixed: Record<string, string> = {
    Computer: "управление компьютером",
    Edit: "правки файлов",
    Write: "запись файлов",
    Read: "чтение вне папки проекта",
  };
  return Object.hasOwn(fixed, rule) ? fixed[rule] : rule;
}

/** Whether a command pipes one program into another: a "|" that is not part of "||". */
export function hasPipe(command: string): boolean {
  return /(^|[^|])\|(?!\|)/.test(command);
}
