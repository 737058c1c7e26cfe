// Formatting shared by every screen. Russian texts, ru-RU number and date notation.

export function formatSize(n = 0): string {
  if (n < 1024) return `${n} Б`;
  if (n < 1_048_576) return `${Math.round(n / 1024)} КБ`;
  return `${new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 }).format(n / 1024 / 1024)} МБ`;
}

export function formatRubles(x: number): string {
  const digits = Number.isInteger(x) ? 0 : 2;
  return `${new Intl.NumberFormat("ru-RU", { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(x)} ₽`;
}

const DAY_MS = 86_400_000;

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Made once: building a formatter costs far more than formatting, and a long chat list names
// hundreds of days.
let monthFormatter: Intl.DateTimeFormat | null = null;
const monthFormat = () => (monthFormatter ??= new Intl.DateTimeFormat("ru-RU", { month: "long", year: "numeric" }));

/** The section of a chat list that a time falls into. */
export function dayGroup(unixSeconds: number): string {
  const then = new Date(unixSeconds * 1000);
  const d = Math.round((midnight(new Date()) - midnight(then)) / DAY_MS);
  if (d <= 0) return "Сегодня";
  if (d === 1) return "Вчера";
  if (d < 7) return "Последние 7 дней";
  if (d < 30) return "Последние 30 дней";
  const text = monthFormat().format(then).replace(/\s*г\.$/, "");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function formatTime(unixSeconds: number): string {
  const then = new Date(unixSeconds * 1000);
  if (midnight(then) === midnight(new Date())) {
    return then.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  }
  return then.toLocaleString("ru-RU", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

/** The word of a counted noun by the Russian rule. */
export function pluralWord(n: number, one: string, few: string, many: string): string {
  const abs = Math.abs(n);
  const mod100 = abs % 100;
  if (mod100 >= 11 && mod100 <= 19) return many;
  const last = abs % 10;
  if (last === 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

/** The number and its counted noun: plural(3, "файл", "файла", "файлов") gives "3 файла". */
export function plural(n: number, one: string, few: string, many: string): string {
  return `${n} ${pluralWord(n, one, few, many)}`;
}
