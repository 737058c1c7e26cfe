// The cost estimate of a picture or video request, the improvement of the description included.

import type { Price } from "../../models/catalogue";
import { imageCaps, videoCaps, type MediaKind, type MediaParams, type VideoCaps } from "./caps";
import { clampCount, deriveDuration, deriveResolution, pictureSize, sizeChoice } from "./derive";
import { isLatin } from "./latin";
import { countKinds, type AttachmentKind } from "./references";
import { isObject } from "./stored";

export const EXTEND_MODEL = "ark/doubao-seed-2-1-pro-260915";

const VIDEO_PIXELS: Record<string, number> = { "480P": 414_720, "720P": 921_600, "1080P": 2_088_960, "4K": 8_355_840 };

const num = (x: unknown): number | null => (typeof x === "number" && Number.isFinite(x) ? x : null);

export interface MediaEstimate {
  total: number;
  /** The improvement of the description is part of the total. */
  extended: boolean;
}

export interface EstimateInput {
  kind: MediaKind;
  model: string;
  price: Price | null | undefined;
  extendPrice: Price | null | undefined;
  params: MediaParams;
  kinds: readonly AttachmentKind[];
  text: string;
  /** Seconds of each attached video, in attachment order among the videos. */
  videoSeconds: readonly number[];
}

/** The text tokens of a request as the improvement model counts them. */
export function textTokens(text: string): number {
  let cyrillic = 0;
  let other = 0;
  for (const ch of text) {
    if (/[\u0400-\u04FF]/u.test(ch)) cyrillic++;
    else other++;
  }
  return Math.ceil(cyrillic / 3 + other / 4);
}

function extendCost(kind: MediaKind, price: Price | null | undefined, text: string, pictures: number): number | null {
  const pin = num(price?.in);
  const pout = num(price?.out);
  if (pin === null && pout === null) return null;
  const t = textTokens(text);
  const input = (kind === "video" ? 2500 : 1500) + t + 1300 * pictures;
  const output = kind === "video" ? Math.max(2000, 2.2 * t) : Math.max(600, 1.3 * t);
  return (input * (pin ?? 0) + output * (pout ?? 0)) / 1_000_000;
}

/** Reference video seconds that count for a model; none for a model that takes no reference videos. */
export function referenceSeconds(caps: VideoCaps, seconds: readonly number[]): number {
  if (caps.refVideos === 0 && !caps.refsOnly) return 0;
  return seconds.reduce((sum, s) => sum + Math.min(Math.max(0, s), caps.perVideoMax ?? Infinity), 0);
}

export function mediaEstimate(input: EstimateInput): MediaEstimate | null {
  const { price, params, kinds, text } = input;
  if (!price) return null;
  const c = countKinds(kinds);
  let base: number | null = null;
  const latin = isLatin(text);
  if (input.kind === "video") {
    const caps = videoCaps(input.model);
    const res = deriveResolution(params.resolution, caps);
    const d = deriveDuration(params.duration, caps);
    const refSeconds = referenceSeconds(caps, input.videoSeconds);
    const seconds = (d === -1 ? caps.max : d) + refSeconds;
    const variants = isObject(price.variants) ? price.variants : {};
    const perSecond = num(price.per_unit) !== null || Object.keys(variants).length > 0;
    if (price.unit === "tokens" || !perSecond) {
      const rate = num(price.out) ?? num(price.in);
      if (rate !== null) {
        const tokens = Math.round(((VIDEO_PIXELS[res] ?? VIDEO_PIXELS["720P"]) * 24 * seconds) / 1024) * 1.01;
        base = (tokens / 1_000_000) * rate;
      }
    } else {
      const amount = (refSeconds > 0 ? num(variants[`${res}_ref`]) : null) ?? num(variants[res]) ?? num(price.per_unit);
      if (amount !== null) base = amount * Math.ceil(seconds - 0.05);
    }
  } else {
    const caps = imageCaps(input.model);
    const { ratio, quality } = sizeChoice(params.size, caps);
    const [w, h] = pictureSize(ratio, quality, caps).split("*").map(Number);
    const variants = isObject(price.variants) ? price.variants : {};
    const name = w * h > 9_437_184 && num(variants["4K"]) !== null ? "4K" : w * h > 2_359_296 ? "2K" : "1K";
    let each = num(variants[name]) ?? num(price.per_unit);
    if (params.prompt_extend === true && latin && num(variants.extend) !== null) each = num(variants.extend);
    if (each !== null) base = each * clampCount(params.n) + (num(price.in_per_unit) ?? 0) * c.images;
  }
  if (base === null) return null;
  let extended = false;
  if (params.prompt_extend === true && !latin) {
    const extra = extendCost(input.kind, input.extendPrice, text, c.images);
    if (extra !== null) {
      base += extra;
      extended = true;
    }
  }
  return { total: base, extended };
}
