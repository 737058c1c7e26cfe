import { formatRubles } from "../lib/format";
import { tierPrices, type Price } from "../models/catalogue";
import type { ViewUsage } from "./view_message";

// What an answer cost: the exact sum the service reported, the plan's cover, or an estimate from
// the model's token price. Prices are roubles per million tokens.

const hasTokens = (usage: ViewUsage | null | undefined): usage is ViewUsage =>
  !!usage && (usage.input_tokens > 0 || usage.output_tokens > 0);

/** The estimated cost in roubles, or null when the price is not per token or nothing was counted. */
export function estimateCost(
  price: Price | null | undefined,
  usage: ViewUsage | null | undefined,
  reasoning: string,
  thinkToggle: boolean,
): number | null {
  if (!price || price.unit !== "tokens" || !hasTokens(usage)) return null;
  const prices = tierPrices(price, usage.input_tokens);
  const outPrice = thinkToggle && reasoning.trim() !== "" && prices.outThink > 0 ? prices.outThink : prices.out;
  const cost = (usage.input_tokens * prices.in + usage.output_tokens * outPrice) / 1_000_000;
  return Number.isFinite(cost) ? cost : null;
}

/** "< 0,01 ₽" below a kopeck, else "≈ " and the sum in kopecks. */
export function estimateText(cost: number): string {
  if (cost < 0.01) return "< 0,01 ₽";
  return "≈ " + formatRubles(Math.round(cost * 100) / 100);
}

/** What follows the model's label: " · " and the sum, the plan's cover, or the estimate; else nothing. */
export function costSuffix(usage: ViewUsage | null | undefined, covered: boolean, estimate: number | null): string {
  if (usage?.cost !== undefined) return " · " + formatRubles(usage.cost);
  if (covered) return " · по подписке";
  if (estimate !== null) return " · " + estimateText(estimate);
  return "";
}

// One formatter for every label: building an Intl.NumberFormat costs about a millisecond, and a
// long chat asks for two a message.
const THOUSANDS = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1 });
const thousands = (n: number) => THOUSANDS.format(n / 1000);

/** The label's tooltip: the token counts, and how the estimate was made when there is one. */
export function tokenTooltip(usage: ViewUsage | null | undefined, estimate: number | null): string {
  if (!hasTokens(usage)) return "";
  const line = `Токены: вход ${thousands(usage.input_tokens)} тыс. · выход ${thousands(usage.output_tokens)} тыс.`;
  if (estimate === null) return line;
  const sum = estimateText(estimate).replace(/^≈ /, "");
  return `${line}\nПримерно ${sum} по цене модели — точная сумма в «Расходе»`;
}
