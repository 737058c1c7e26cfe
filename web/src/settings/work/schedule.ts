import { pluralWord } from "../../lib/format";

// Automation schedules: their words, changing the kind, and the rules of the editor.

export type Schedule =
  | { kind: "hourly"; minute: number }
  | { kind: "daily"; time: string }
  | { kind: "weekdays"; time: string }
  | { kind: "weekly"; weekday: number; time: string }
  | { kind: "monthly"; day?: number | null; time: string }
  | { kind: "once"; at: string };

export type ScheduleKind = Schedule["kind"];

export const SCHEDULE_KINDS: readonly [ScheduleKind, string][] = [
  ["hourly", "Каждый час"],
  ["daily", "Каждый день"],
  ["weekdays", "По будням"],
  ["weekly", "Еженедельно"],
  ["monthly", "Ежемесячно"],
  ["once", "Один раз"],
];

export const WEEKDAYS = ["понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"];
export const WEEKDAYS_SHORT = ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];

const two = (n: number) => String(n).padStart(2, "0");

export function scheduleText(s: Schedule): string {
  switch (s.kind) {
    case "hourly":
      return `Каждый час в ${two(s.minute)} мин`;
    case "daily":
      return `Каждый день в ${s.time}`;
    case "weekdays":
      return `По будням в ${s.time}`;
    case "weekly":
      return `${WEEKDAYS_SHORT[s.weekday - 1] ?? "?"} в ${s.time}`;
    case "monthly":
      return s.day ? `Каждый месяц ${s.day}-го в ${s.time}` : `В последний день месяца в ${s.time}`;
    case "once":
      return `Один раз: ${s.at.replace("T", " ")}`;
  }
}

/** Monday 1 … Sunday 7. */
export const weekdayOf = (d: Date) => ((d.getDay() + 6) % 7) + 1;

/** A new schedule of another kind, keeping the time where the kind has one. */
export function changeKind(s: Schedule, kind: ScheduleKind, now: Date = new Date()): Schedule {
  const time = "time" in s ? s.time : "09:00";
  switch (kind) {
    case "hourly":
      return { kind, minute: 0 };
    case "daily":
    case "weekdays":
      return { kind, time };
    case "weekly":
      return { kind, weekday: weekdayOf(now), time };
    case "monthly":
      return { kind, day: 1, time };
    case "once":
      return { kind, at: "" };
  }
}

/**
 * A typed time of day as "HH:MM", or null when it is not one. Digits alone read as hours and
 * minutes from the right ("1830" is 18:30, "930" is 09:30) and one or two digits as whole hours;
 * hours and minutes may also be split by ":", "." or a space.
 */
export function parseTime(text: string): string | null {
  const t = text.trim();
  const split = /^(\d{1,2})[:.\s](\d{2})$/.exec(t);
  let hours: number;
  let minutes: number;
  if (split) {
    hours = Number(split[1]);
    minutes = Number(split[2]);
  } else if (/^\d{1,4}$/.test(t)) {
    hours = Number(t.length <= 2 ? t : t.slice(0, -2));
    minutes = t.length <= 2 ? 0 : Number(t.slice(-2));
  } else {
    return null;
  }
  return hours <= 23 && minutes <= 59 ? `${two(hours)}:${two(minutes)}` : null;
}

/** "запуска" where the count takes the singular, else "запусков" (also while empty). */
export function runsWord(limit: string): string {
  const n = Number(limit);
  if (!limit.trim() || !Number.isInteger(n)) return "запусков";
  return pluralWord(n, "запуска", "запусков", "запусков");
}

/** Provider id and model id of a model key; a key without a colon is the service's. */
export function splitModelKey(key: string): { providerId: string; model: string } {
  const i = key.indexOf(":");
  return i < 0 ? { providerId: "kavra", model: key } : { providerId: key.slice(0, i), model: key.slice(i + 1) };
}

export interface AutomationDraft {
  title: string;
  prompt: string;
  model: string;
  schedule: Schedule;
}

export function saveBlocked(d: AutomationDraft): boolean {
  return !d.title.trim() || !d.prompt.trim() || !d.model || (d.schedule.kind === "once" && !d.schedule.at);
}

/** The limit field as sent: a whole number of at least one, or null when blank. */
export function maxRunsOf(text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  const n = Math.floor(Number(t));
  return Number.isFinite(n) && n >= 1 ? n : null;
}
