// The names and hints the media controls show for the choices a model offers.

import { IMAGE_RATIOS, type VideoCaps } from "./caps";

export interface Choice<T = string> {
  value: T;
  label: string;
  hint?: string;
}

const RESOLUTION_LABELS: Record<string, string> = { "480P": "480p", "720P": "720p", "768P": "768p", "1080P": "1080p", "2K": "2K", "4K": "4K" };
const RESOLUTION_HINTS: Record<string, string> = {
  "480P": "быстрее, дешевле",
  "1080P": "чётче",
  "4K": "дорого: ≈ в 4 раза дороже 1080p",
};

export const resolutionLabel = (r: string) => RESOLUTION_LABELS[r] ?? r;
export const resolutionChoices = (caps: VideoCaps): Choice[] =>
  caps.resolutions.map((r) => ({ value: r, label: resolutionLabel(r), hint: RESOLUTION_HINTS[r] }));

const VIDEO_RATIO_LABELS: Record<string, { label: string; hint?: string }> = {
  "16:9": { label: "16:9", hint: "горизонтально: YouTube, экран" },
  "9:16": { label: "9:16", hint: "вертикально: Reels, Shorts, TikTok" },
  "1:1": { label: "1:1", hint: "квадрат" },
  "4:3": { label: "4:3", hint: "горизонтально" },
  "3:4": { label: "3:4", hint: "вертикально" },
  "21:9": { label: "21:9", hint: "широкий, как в кино" },
  adaptive: { label: "Как решит модель" },
};
export const videoRatioChoices = (caps: VideoCaps): Choice[] => caps.ratios.map((r) => ({ value: r, ...(VIDEO_RATIO_LABELS[r] ?? { label: r }) }));

export const imageRatioChoices: Choice[] = IMAGE_RATIOS.map((r) => ({ value: r, label: r }));

export const COUNT_CHOICES: Choice<number>[] = [
  { value: 1, label: "1 вариант" },
  { value: 2, label: "2 варианта" },
  { value: 3, label: "3 варианта" },
  { value: 4, label: "4 варианта" },
];

export const EXTEND_TIP =
  "Улучшать описание: ИИ переведёт просьбу на английский и распишет подробно — что в кадре, свет, стиль (немного дороже)";
export const SOUND_TIP = "Видео со звуком: музыка и шумы";
