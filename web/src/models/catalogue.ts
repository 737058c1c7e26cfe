// One catalogue of the models a chat can use: the service's own models (while signed in) and the
// chat models of the user's providers. Pure functions over the two answers, so a screen never
// sees a half-parsed record: anything malformed is left out and the other part still works.

import { formatRubles } from "../lib/format";
import { isLocalProvider, templateOf } from "./templates";

export const DEFAULT_MODEL_KEY = "kavra:qwen3.8-max";
export const SERVICE_SOURCE = "kavra";
export const SERVICE_NAME = "Кавра";

export type ModelKind = "chat" | "image" | "video";

export interface PriceTier {
  upto?: number;
  in?: number;
  out?: number;
  out_think?: number;
}

export interface Price {
  unit?: string;
  in?: number;
  out?: number;
  out_think?: number;
  cached?: number;
  audio_in?: number;
  audio_out?: number;
  tiers?: PriceTier[];
  per_unit?: number;
  variants?: Record<string, number>;
  in_per_unit?: number;
}

export interface ServiceCaps {
  vision?: boolean;
  video?: boolean;
  audio_in?: boolean;
  audio_out?: boolean;
  reasoning?: boolean;
  think?: string;
  think_off?: boolean;
  docs?: boolean;
  translate?: boolean;
}

export interface ServiceModel {
  id: string;
  label?: string;
  vendor?: string;
  kind?: string;
  state?: string;
  caps?: ServiceCaps;
  price?: Price | null;
  hint?: string;
  tag?: string;
  context?: number;
}

export interface ProviderModel {
  id: string;
  name?: string | null;
  vision?: boolean;
  reasoning?: boolean;
}

export interface ProviderView {
  id: string;
  template?: string | null;
  name: string;
  format?: string;
  baseUrl?: string | null;
  enabled?: boolean;
  models?: ProviderModel[] | null;
  hasKey?: boolean;
}

const priceNumber = (x: unknown): number => (typeof x === "number" && Number.isFinite(x) ? x : 0);

/**
 * The per-million prices that apply to a call of `inputTokens`: the base prices, replaced by each
 * tier's in turn up to the first tier whose `upto` reaches the input (after the last, its prices
 * stay). A missing price counts as 0.
 */
export function tierPrices(price: Price, inputTokens: number): { in: number; out: number; outThink: number } {
  const out = { in: priceNumber(price.in), out: priceNumber(price.out), outThink: priceNumber(price.out_think) };
  for (const tier of Array.isArray(price.tiers) ? price.tiers : []) {
    out.in = priceNumber(tier?.in);
    out.out = priceNumber(tier?.out);
    out.outThink = priceNumber(tier?.out_think);
    if (typeof tier?.upto === "number" && tier.upto >= inputTokens) break;
  }
  return out;
}

export interface ModelEntry {
  key: string;
  source: string;
  sourceName: string;
  logo: string | null;
  id: string;
  label: string;
  vendor: string | null;
  kind: ModelKind;
  vision: boolean;
  thinkToggle: boolean;
  alwaysThinks: boolean;
  webSearch: boolean;
  hint: string | null;
  context: number | null;
  service?: ServiceModel;
}

export interface Catalogue {
  entries: ModelEntry[];
  media: ModelEntry[];
}

const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

function serviceEntry(model: ServiceModel, kind: ModelKind): ModelEntry {
  const caps = model.caps ?? {};
  const chat = kind === "chat";
  const toggles = caps.think === "toggle" || (!!caps.reasoning && !!caps.think_off);
  return {
    key: `${SERVICE_SOURCE}:${model.id}`,
    source: SERVICE_SOURCE,
    sourceName: SERVICE_NAME,
    logo: null,
    id: model.id,
    label: model.label || model.id,
    vendor: model.vendor ?? null,
    kind,
    vision: chat && !!caps.vision,
    thinkToggle: chat && toggles,
    alwaysThinks: chat && !!caps.reasoning && caps.think !== "toggle" && !caps.think_off,
    webSearch: chat,
    hint: model.hint ?? null,
    context: typeof model.context === "number" ? model.context : null,
    service: model,
  };
}

/** Enabled, with at least one model, and with a key unless it runs on this computer. */
export function isUsableProvider(provider: ProviderView): boolean {
  return (
    provider.enabled === true &&
    Array.isArray(provider.models) &&
    provider.models.length > 0 &&
    (provider.hasKey === true || isLocalProvider(provider))
  );
}

/**
 * The catalogue from the service's `/api/models` answer (null while signed out) and the
 * provider list. Service models in the states "ok" and "unknown" join: chat models as entries,
 * picture and video models as media; then each usable provider's models, in list order.
 */
export function buildCatalogue(serviceAnswer: unknown, providers: unknown): Catalogue {
  const entries: ModelEntry[] = [];
  const media: ModelEntry[] = [];
  const serviceModels = isRecord(serviceAnswer) && Array.isArray(serviceAnswer.models) ? serviceAnswer.models : [];
  for (const model of serviceModels) {
    if (!isRecord(model) || typeof model.id !== "string") continue;
    if (model.state !== "ok" && model.state !== "unknown") continue;
    const m = model as unknown as ServiceModel;
    if (m.kind === "chat") entries.push(serviceEntry(m, "chat"));
    else if (m.kind === "image" || m.kind === "video") media.push(serviceEntry(m, m.kind));
  }
  for (const provider of Array.isArray(providers) ? providers : []) {
    if (!isRecord(provider) || typeof provider.id !== "string") continue;
    const p = provider as unknown as ProviderView;
    if (!isUsableProvider(p)) continue;
    const logo = templateOf(p)?.id ?? null;
    for (const model of p.models ?? []) {
      if (!isRecord(model) || typeof model.id !== "string") continue;
      entries.push({
        key: `${p.id}:${model.id}`,
        source: p.id,
        sourceName: p.name,
        logo,
        id: model.id,
        label: model.name || model.id,
        vendor: null,
        kind: "chat",
        vision: !!model.vision,
        thinkToggle: p.format === "anthropic" && !!model.reasoning,
        alwaysThinks: false,
        webSearch: false,
        hint: null,
        context: null,
      });
    }
  }
  return { entries, media };
}

/** The key the chat-model setting stands for: as written with a colon, else a service id. */
export function settingKey(setting: string | null | undefined): string {
  if (!setting) return DEFAULT_MODEL_KEY;
  return setting.includes(":") ? setting : `${SERVICE_SOURCE}:${setting}`;
}

/** The key a chat remembers: a loaded chat's own provider and model, else the setting's. */
export function rememberedKey(
  chat: { providerId?: string | null; model?: string | null } | null,
  setting: string | null | undefined,
): string {
  if (chat && chat.providerId && chat.model) return `${chat.providerId}:${chat.model}`;
  return settingKey(setting);
}

/**
 * The entry a key shows: the media entry with it, else the chat entry, else the default, else
 * the first chat entry. A chat whose model left the catalogue shows the default; its stored
 * fields stay until the user chooses.
 */
export function resolveEntry(catalogue: Catalogue, key: string): ModelEntry | null {
  return (
    catalogue.media.find((e) => e.key === key) ??
    catalogue.entries.find((e) => e.key === key) ??
    catalogue.entries.find((e) => e.key === DEFAULT_MODEL_KEY) ??
    catalogue.entries[0] ??
    null
  );
}

/** The kinds a chat may switch between: chat always, pictures and videos when offered. */
export function kindsOffered(catalogue: Catalogue): ModelKind[] {
  const kinds: ModelKind[] = ["chat"];
  for (const kind of ["image", "video"] as const) if (catalogue.media.some((e) => e.kind === kind)) kinds.push(kind);
  return kinds;
}

/** The local-storage key that remembers the last picture or video model. */
export const mediaStorageKey = (kind: "image" | "video") => `kavra-model-${kind}`;

/** The context window sent with a run: the model's own from 16,000 tokens, else 128,000; at most 128,000 in economy mode. */
export function contextWindow(entry: Pick<ModelEntry, "context"> | null, contextMode: string | null | undefined): number {
  const own = entry?.context != null && entry.context >= 16_000 ? entry.context : 128_000;
  return contextMode === "economy" ? Math.min(own, 128_000) : own;
}

/** The label of the first entry with the id, else the id itself. */
export function modelLabel(catalogue: Catalogue, id: string): string {
  return [...catalogue.entries, ...catalogue.media].find((e) => e.id === id)?.label ?? id;
}

// --- prices ---------------------------------------------------------------------------------

const rubles = (x: number) => formatRubles(Math.round(x * 100) / 100);
const isAmount = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

/** A token price with no amount anywhere. */
export function isFreePrice(price: Price): boolean {
  if (price.unit !== "tokens") return false;
  const amounts = [price.in, price.out, price.out_think, price.cached, price.audio_in, price.audio_out];
  if (amounts.some(isAmount)) return false;
  return !(price.tiers ?? []).some((t) => isAmount(t?.in) || isAmount(t?.out) || isAmount(t?.out_think));
}

const UNIT_WORDS: Record<string, string> = {
  image: "картинку",
  second: "секунду видео",
  "10k_chars": "10 тыс. символов",
  minute: "минуту звука",
};
const UNIT_SHORT: Record<string, string> = { image: "/шт", second: "/с", "10k_chars": "/10 тыс. симв.", minute: "/мин" };

function variantAmounts(price: Price): number[] {
  return Object.values(isRecord(price.variants) ? price.variants : {}).filter(isAmount);
}

/** The price as the description card and the row tooltip show it. */
export function priceText(price: Price | null | undefined): string {
  if (!price) return "Цена не задана — модель пока недоступна";
  if (isFreePrice(price)) return "бесплатно";
  if (price.unit === "tokens") {
    let text = `вход ${rubles(price.in ?? 0)}`;
    if (isAmount(price.out)) text += ` · выход ${rubles(price.out)}`;
    if (isAmount(price.out_think)) text += ` · с рассуждениями ${rubles(price.out_think)}`;
    text += " за 1 млн токенов";
    if (isAmount(price.cached)) text += ` · из кэша ${rubles(price.cached)}`;
    if ((price.tiers ?? []).length > 1) text += " · длинный запрос дороже";
    return text;
  }
  const unit = UNIT_WORDS[price.unit ?? ""] ?? price.unit ?? "";
  const variants = variantAmounts(price);
  if (variants.length > 1)
    return `${rubles(Math.min(...variants))}–${rubles(Math.max(...variants))} за ${unit} (зависит от разрешения)`;
  return `${rubles(price.per_unit ?? variants[0] ?? 0)} за ${unit}`;
}

/** The price in a list row. */
export function shortPriceText(price: Price | null | undefined): string {
  if (!price) return "нет цены";
  if (isFreePrice(price)) return "бесплатно";
  if (price.unit === "tokens") {
    if (isAmount(price.out)) return `${rubles(price.in ?? 0).replace(/\s*₽$/, "")} / ${rubles(price.out)}`;
    return rubles(price.in ?? 0);
  }
  const variants = variantAmounts(price);
  const lowest = variants.length > 0 ? Math.min(...variants) : (price.per_unit ?? 0);
  return `${variants.length > 1 ? "от " : ""}${rubles(lowest)}${UNIT_SHORT[price.unit ?? ""] ?? ""}`;
}

// --- abilities --------------------------------------------------------------------------------

export interface Ability {
  word: string;
  short: string;
}

/** A service model's abilities, in the order the chips show them; "чат" when it has none. */
export function serviceAbilities(caps: ServiceCaps | undefined): Ability[] {
  const c = caps ?? {};
  const list: Ability[] = [];
  const add = (word: string, short = word) => list.push({ word, short });
  if (c.vision) add("картинки");
  if (c.video) add("видео");
  if (c.audio_in) add("слышит");
  if (c.audio_out) add("голос");
  if (c.reasoning || c.think === "toggle") {
    if (c.think === "toggle") add("рассуждения вкл/выкл", "рассуждения");
    else add("рассуждает");
  }
  if (c.docs) add("PDF и Office", "документы");
  if (c.translate) add("перевод");
  if (list.length === 0) add("чат");
  return list;
}

/** Whether the signed-in user pays for models, so that an unpriced one cannot be chosen. */
export function billingApplies(me: { role?: string | null; billing_free?: boolean | null } | null): boolean {
  return !!me && me.role !== "admin" && !me.billing_free;
}

export const UNPRICED_TOAST = "Модель пока недоступна: для неё не задана цена";
