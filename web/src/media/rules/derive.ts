// The values a request is sent with, worked out from the stored choices and what the model takes:
// a choice the model lacks falls to the nearest one it has.

import { IMAGE_RATIOS, imageCaps, qualitiesOf, QUALITIES, RESOLUTION_ORDER, videoCaps, type ImageCaps, type MediaKind, type MediaParams, type Quality, type VideoCaps } from "./caps";
import { countKinds, referenceMode, type AttachmentKind } from "./references";

export function deriveResolution(stored: string | undefined, caps: VideoCaps): string {
  if (typeof stored !== "string" || stored === "") return caps.resolution;
  const upper = stored.toUpperCase();
  if (caps.resolutions.includes(upper)) return upper;
  const at = RESOLUTION_ORDER.indexOf(upper);
  if (at < 0) return caps.resolution;
  let best: string | null = null;
  for (const r of caps.resolutions) {
    const i = RESOLUTION_ORDER.indexOf(r);
    if (i >= 0 && i <= at && (best === null || i > RESOLUTION_ORDER.indexOf(best))) best = r;
  }
  return best ?? caps.resolutions[0];
}

export function deriveDuration(stored: number | undefined, caps: VideoCaps): number {
  if (stored === -1) return caps.auto ? -1 : caps.duration;
  if (typeof stored !== "number" || !Number.isFinite(stored) || stored <= 0) return caps.duration;
  return Math.min(caps.max, Math.max(caps.min, Math.round(stored)));
}

export function deriveRatio(stored: string | undefined, caps: VideoCaps): string {
  return typeof stored === "string" && caps.ratios.includes(stored) ? stored : caps.ratios[0];
}

export const DEFAULT_SIZE = "1024*1024";

function parseSize(size: string | undefined): [number, number] {
  const m = /^(\d+)\*(\d+)$/.exec(size ?? "");
  if (m) {
    const w = Number(m[1]);
    const h = Number(m[2]);
    if (w > 0 && h > 0) return [w, h];
  }
  return [1024, 1024];
}

const ratioValue = (r: string) => {
  const [a, b] = r.split(":").map(Number);
  return a / b;
};

/** The picture ratio and quality nearest to the stored size, on a logarithmic scale. */
export function sizeChoice(size: string | undefined, caps: ImageCaps): { ratio: string; quality: Quality["value"] } {
  const [w, h] = parseSize(size);
  const r = Math.log(w / h);
  let ratio = IMAGE_RATIOS[0];
  for (const x of IMAGE_RATIOS) if (Math.abs(Math.log(ratioValue(x)) - r) < Math.abs(Math.log(ratioValue(ratio)) - r)) ratio = x;
  const offered = qualitiesOf(caps);
  const area = Math.log(w * h);
  let quality: Quality["value"] = "1K";
  let best = Infinity;
  for (const q of offered) {
    const d = Math.abs(Math.log(q.pixels) - area);
    if (d < best) {
      best = d;
      quality = q.value;
    }
  }
  return { ratio, quality };
}

/** The picture size "W*H" for a ratio and quality, kept within the model's area range. */
export function pictureSize(ratio: string, quality: Quality["value"], caps: ImageCaps): string {
  const r = ratioValue(ratio);
  const pixels = QUALITIES.find((q) => q.value === quality)?.pixels ?? QUALITIES[0].pixels;
  const area = Math.min(caps.maxArea, Math.max(caps.minArea, pixels));
  let w = Math.round(Math.sqrt(area * r) / 16) * 16;
  let h = Math.round(Math.sqrt(area / r) / 16) * 16;
  while (w * h > caps.maxArea && w > 16 && h > 16) {
    if (w >= h) w -= 16;
    else h -= 16;
  }
  while (w * h < caps.minArea) {
    if (w <= h) w += 16;
    else h += 16;
  }
  return `${w}*${h}`;
}

export const clampCount = (n: number | undefined) =>
  typeof n === "number" && Number.isFinite(n) ? Math.min(4, Math.max(1, Math.round(n))) : 1;

export function requestParams(kind: MediaKind, model: string, stored: MediaParams, kinds: readonly AttachmentKind[], text: string): Record<string, unknown> {
  const params: Record<string, unknown> = { prompt_extend: stored.prompt_extend === true };
  if (kind === "image") {
    const caps = imageCaps(model);
    const { ratio, quality } = sizeChoice(stored.size, caps);
    params.size = pictureSize(ratio, quality, caps);
    const n = clampCount(stored.n);
    if (n > 1) params.n = n;
    return params;
  }
  const caps = videoCaps(model);
  const counts = countKinds(kinds);
  params.resolution = deriveResolution(stored.resolution, caps);
  params.duration = deriveDuration(stored.duration, caps);
  if (counts.images === 0 || referenceMode(caps, counts, text)) params.ratio = deriveRatio(stored.ratio, caps);
  if (caps.sound) params.video_audio = stored.video_audio !== false;
  return params;
}

/** "720p · 5 с · готовится 1–5 минут". */
export function videoSummary(model: string, stored: MediaParams): string {
  const caps = videoCaps(model);
  const res = deriveResolution(stored.resolution, caps);
  const d = deriveDuration(stored.duration, caps);
  const resText = res === "4K" ? "4K" : res.toLowerCase();
  return `${resText} · ${d === -1 ? "длину выберет модель" : `${d} с`} · готовится 1–5 минут`;
}
