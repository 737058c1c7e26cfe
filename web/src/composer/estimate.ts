// What the send slot and the context meter say: the expected cost of a chat question from the
// model's token price, the context in use, and the plan's limits.

import { tierPrices, type Price } from "../models/catalogue";
import type { CostHistory } from "./types";

export interface EstimateFile {
  name: string;
  mime: string;
  size: number;
}

export interface ChatEstimate {
  total: number;
  explanation: string;
}

const num = (x: unknown): number => (typeof x === "number" && Number.isFinite(x) ? x : 0);
const one = (n: number) => new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 }).format(n);

/** Token counts of the estimate: "1,2 млн", "5 тыс.", "4". */
export function tokenWords(n: number): string {
  if (n >= 1_000_000) return `${one(n / 1_000_000)} млн`;
  if (n >= 1000) return `${one(n / 1000)} тыс.`;
  return String(Math.round(n));
}

/** Token counts of the context card: "1,2 млн", else whole thousands "96 тыс.". */
export function contextWords(n: number): string {
  if (n >= 1_000_000) return `${one(n / 1_000_000)} млн`;
  return `${new Intl.NumberFormat("ru-RU").format(Math.round(n / 1000))} тыс.`;
}

const CYRILLIC = /\p{Script=Cyrillic}/u;
const LETTER = /\p{L}/u;

/** A Cyrillic letter counts a third of a token, any other character a quarter. */
export function questionTokens(text: string): number {
  let cyr = 0;
  let other = 0;
  for (const ch of text) {
    if (CYRILLIC.test(ch) && LETTER.test(ch)) cyr++;
    else other++;
  }
  return Math.ceil(cyr / 3 + other / 4);
}

const OFFICE_MIME = /openxmlformats|msword|ms-excel|ms-powerpoint|opendocument/i;
const OFFICE_NAME = /\.(docx?|xlsx?|pptx?|odt|ods|odp)$/i;

export function fileTokens(f: EstimateFile): number {
  const mime = f.mime.toLowerCase();
  if (mime.startsWith("image/")) return 1300;
  if (mime.startsWith("video/")) return 4000;
  if (mime.startsWith("audio/")) return 1500;
  const d = mime.includes("pdf") || /\.pdf$/i.test(f.name) ? 40 : OFFICE_MIME.test(mime) || OFFICE_NAME.test(f.name) ? 12 : 5;
  const n = Math.ceil(num(f.size) / d);
  return Math.min(n === 0 ? 500 : n, 200_000);
}

/** The expected cost of a chat question; null without a token price. */
export function chatEstimate(
  price: Price | null | undefined,
  history: CostHistory | null | undefined,
  text: string,
  files: readonly EstimateFile[],
  reasoning: boolean,
  search: boolean,
): ChatEstimate | null {
  if (!price || price.unit !== "tokens") return null;
  const q = questionTokens(text);
  const f = files.reduce((sum, x) => sum + fileTokens(x), 0);
  const h = num(history?.context) || 5000;
  const s = Math.max(1, num(history?.calls), search ? 2 : 1);
  const c = search ? 6000 : 0;
  const l = h + q + f;
  const u = l * s + c * (s - 1);
  const d = Math.max(num(history?.output) || (reasoning ? 3500 : 1200), 100) * s;

  const prices = tierPrices(price, u);
  const inPrice = prices.in;
  const outPrice = reasoning && prices.outThink > 0 ? prices.outThink : prices.out;
  const cachedPrice = num(price.cached) > 0 ? num(price.cached) : inPrice;
  const v = Math.min(u, h * num(history?.cached) + (s > 1 && num(price.cached) > 0 ? l * (s - 1) : 0));
  const total = ((u - v) * inPrice + v * cachedPrice + d * outPrice) / 1_000_000;

  const explanation =
    `Примерно: разговор ≈ ${tokenWords(h)}, вопрос ≈ ${tokenWords(q)}` +
    (f > 0 ? `, вложения ≈ ${tokenWords(f)}` : "") +
    `, ответ ≈ ${tokenWords(d / s)} токенов` +
    (s > 1 ? ` · обращений к модели ≈ ${one(s)}` : "") +
    ". Точная сумма — в расходе после ответа.";
  return Number.isFinite(total) ? { total, explanation } : null;
}

/** Hours and minutes today, else day and month, a space and the time. */
export function shortTime(unixSeconds: number, now = new Date()): string {
  const then = new Date(unixSeconds * 1000);
  const time = then.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  if (then.toDateString() === now.toDateString()) return time;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(then.getDate())}.${pad(then.getMonth() + 1)} ${time}`;
}

/** A plan time given in seconds or as a date text. */
export function planSeconds(at: number | string | null | undefined): number | null {
  if (typeof at === "number" && Number.isFinite(at)) return at;
  if (typeof at === "string" && at.trim() !== "") {
    const n = Number(at);
    if (Number.isFinite(n)) return n;
    const ms = Date.parse(at);
    if (Number.isFinite(ms)) return Math.floor(ms / 1000);
  }
  return null;
}

export interface ContextView {
  window: number;
  full: number;
  share: number;
  percent: number;
  accent: boolean;
  used: string;
  windowText: string;
  fullNote: string | null;
  note: string;
}

export function contextView(used: number, window: number, full: number): ContextView {
  const share = Math.min(1, used / window);
  const accent = share > 0.75;
  const left = Math.round(Math.max(0, window * 0.75 - used));
  return {
    window,
    full,
    share,
    percent: Math.round(share * 100),
    accent,
    used: contextWords(used),
    windowText: contextWords(window),
    fullNote:
      full > window
        ? `Модель вмещает до ${contextWords(full)} — в настройках («Агент» → «Окно контекста») можно работать со всем окном.`
        : null,
    note: accent
      ? "Скоро агент сам сожмёт историю в краткое резюме и продолжит — начало разговора уйдёт в него."
      : `До сжатия истории (отметка на полосе, 75%) — ещё ~${new Intl.NumberFormat("ru-RU").format(left)} токенов. Потом агент сам сожмёт её в резюме и продолжит.`,
  };
}
