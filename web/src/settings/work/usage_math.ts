import { formatRubles } from "../../lib/format";

// The figures of the usage section: the days of a period, the chart's scale, and how counts and
// money are written.

export interface UsageRow {
  key: string;
  answers: number;
  input: number;
  output: number;
  cost: number;
}

export interface UsageReport {
  total: UsageRow;
  days: UsageRow[];
  models: UsageRow[];
}

export const BAR_MAX_PX = 140;
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** The last `n` UTC dates up to today, oldest first, as year-month-day. */
export function lastDays(n: number, now: Date = new Date()): string[] {
  const today = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate());
  return Array.from({ length: n }, (_, i) => new Date(today - (n - 1 - i) * 86_400_000).toISOString().slice(0, 10));
}

/** One row per day of the period, zeros where the report has none. */
export function dayRows(report: Pick<UsageReport, "days">, n: number, now?: Date): UsageRow[] {
  const byKey = new Map(report.days.map((d) => [d.key, d]));
  return lastDays(n, now).map((key) => {
    const d = byKey.get(key);
    return { key, answers: num(d?.answers), input: num(d?.input), output: num(d?.output), cost: num(d?.cost) };
  });
}

/** The smallest of 1, 2, 5 or 10 times the power of ten not above the largest total that reaches it. */
export function scaleTop(largest: number): number {
  if (!(largest > 0)) return 1;
  let power = 1;
  while (power * 10 <= largest) power *= 10;
  for (const m of [1, 2, 5, 10]) if (m * power >= largest) return m * power;
  return 10 * power;
}

export function barHeight(total: number, top: number): number {
  if (total <= 0) return 0;
  return Math.max(2, Math.round((total / top) * BAR_MAX_PX));
}

const full = new Intl.NumberFormat("ru-RU");
const compact = new Intl.NumberFormat("ru-RU", { notation: "compact", maximumFractionDigits: 1 });

/** Below 10,000 the whole number, from there the short form: "9 999", "12,3 тыс.". */
export const formatCount = (n: number) => (n < 10_000 ? full.format(n) : compact.format(n));
export const formatFull = (n: number) => full.format(n);
export const formatMoney = (x: number) => formatRubles(Math.round(x * 100) / 100);

const dayFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", timeZone: "UTC" });
/** "1 июн." of a year-month-day key. */
export const dayLabel = (key: string) => dayFormat.format(new Date(`${key}T00:00:00Z`));

/** A report read defensively. */
export function readReport(raw: unknown): UsageReport {
  const r = (raw ?? {}) as Partial<Record<keyof UsageReport, unknown>>;
  const row = (x: unknown): UsageRow => {
    const o = (x ?? {}) as Record<string, unknown>;
    return { key: typeof o.key === "string" ? o.key : "", answers: num(o.answers), input: num(o.input), output: num(o.output), cost: num(o.cost) };
  };
  return {
    total: row(r.total),
    days: Array.isArray(r.days) ? r.days.map(row) : [],
    models: Array.isArray(r.models) ? r.models.map(row) : [],
  };
}
