// The rules of picture and video requests to the service's models: what each model takes, the
// parameters sent, the checks and hints under the text, the renumbering of `@` references and the
// cost estimate. Everything here is data and pure functions; the composer and the sender call them.

import type { Price } from "../models/catalogue";
import { readJson, STORAGE_KEYS, writeJson } from "../lib/storage";

export type MediaKind = "image" | "video";

export interface MediaParams {
  size?: string;
  n?: number;
  resolution?: string;
  duration?: number;
  ratio?: string;
  video_audio?: boolean;
  prompt_extend?: boolean;
}

// ---- capability tables ------------------------------------------------------------------------

interface Match {
  /** Ids that begin with one of these. */
  prefix?: string[];
  /** This exact id. */
  id?: string;
}

export interface VideoCaps {
  resolutions: string[];
  min: number;
  max: number;
  presets: number[];
  ratios: string[];
  sound: boolean;
  resolution: string;
  duration: number;
  refImages: number;
  refVideos: number;
  refSounds: number;
  auto: boolean;
  noRealFaces: boolean;
  documents: boolean;
  /** The longest stretch of one reference video that counts, in seconds. */
  perVideoMax: number | null;
  refsOnly: boolean;
  /** Pictures taken as first and last frame. */
  frames: number;
}

export const VIDEO_RATIOS = ["16:9", "9:16", "1:1", "4:3", "3:4", "21:9"];
const ADAPTIVE = [...VIDEO_RATIOS, "adaptive"];
const PRESETS_30 = [5, 10, 15, 20, 30];
const PRESETS_15 = [5, 8, 10, 15];

const BASE_VIDEO: VideoCaps = {
  resolutions: ["480P", "720P", "1080P"],
  min: 2,
  max: 30,
  presets: PRESETS_30,
  ratios: VIDEO_RATIOS,
  sound: true,
  resolution: "720P",
  duration: 5,
  refImages: 0,
  refVideos: 0,
  refSounds: 0,
  auto: false,
  noRealFaces: false,
  documents: false,
  perVideoMax: null,
  refsOnly: false,
  frames: 2,
};

const SEEDANCE = { ratios: ADAPTIVE, sound: true, auto: true, noRealFaces: true };

/** First matching row; the longer prefixes stand before the shorter ones they begin with. */
export const VIDEO_TABLE: (Match & { caps: VideoCaps })[] = [
  {
    prefix: ["ark/doubao-seedance-2-5-flash"],
    caps: { ...BASE_VIDEO, ...SEEDANCE, resolutions: ["480P", "720P"], min: 4, max: 30, refImages: 10, refVideos: 5, refSounds: 5 },
  },
  {
    prefix: ["ark/doubao-seedance-2-5"],
    caps: { ...BASE_VIDEO, ...SEEDANCE, min: 4, max: 30, refImages: 30, refVideos: 10, refSounds: 10 },
  },
  {
    prefix: ["ark/doubao-seedance-2-0-fast", "ark/doubao-seedance-2-0-mini"],
    caps: { ...BASE_VIDEO, ...SEEDANCE, resolutions: ["480P", "720P"], min: 4, max: 15, presets: PRESETS_15, refImages: 9, refVideos: 3, refSounds: 3 },
  },
  {
    prefix: ["ark/doubao-seedance-2-0"],
    caps: { ...BASE_VIDEO, ...SEEDANCE, resolutions: ["480P", "720P", "1080P", "4K"], min: 4, max: 15, presets: PRESETS_15, refImages: 9, refVideos: 3, refSounds: 3 },
  },
  {
    prefix: ["ark/doubao-seedance-1-0"],
    caps: { ...BASE_VIDEO, min: 2, max: 12, presets: [3, 5, 8, 12], sound: false, resolution: "1080P" },
  },
  {
    prefix: ["wan3.0-video"],
    caps: { ...BASE_VIDEO, ratios: ADAPTIVE, auto: true, documents: true, perVideoMax: 15, refImages: 10, refVideos: 5, refSounds: 5 },
  },
  {
    id: "kling/kling-v4-omni-reference-video-generation",
    caps: { ...BASE_VIDEO, resolutions: ["720P", "1080P"], min: 3, ratios: ["16:9", "9:16", "1:1", "21:9"], refImages: 10, refVideos: 5, refsOnly: true },
  },
  {
    id: "kling/kling-v4-video-generation",
    caps: { ...BASE_VIDEO, resolutions: ["720P", "1080P"], min: 3, ratios: ["16:9", "9:16", "1:1", "21:9"] },
  },
  {
    id: "kling/kling-v3-turbo-video-generation",
    caps: { ...BASE_VIDEO, resolutions: ["720P", "1080P"], min: 3, max: 15, presets: [5, 10, 15], ratios: ["16:9", "9:16", "1:1"], frames: 1 },
  },
];

export interface ImageCaps {
  refs: number;
  minArea: number;
  maxArea: number;
}

export const IMAGE_TABLE: (Match & { caps: ImageCaps })[] = [
  { prefix: ["ark/doubao-seedream-5"], caps: { refs: 10, minArea: 921_600, maxArea: 4_624_220 } },
  { prefix: ["ark/doubao-seedream"], caps: { refs: 10, minArea: 921_600, maxArea: 16_777_216 } },
  { prefix: ["z-image"], caps: { refs: 0, minArea: 262_144, maxArea: 4_194_304 } },
  { prefix: ["wan2.7-image"], caps: { refs: 9, minArea: 589_824, maxArea: 4_194_304 } },
  { prefix: ["qwen-image-2.1"], caps: { refs: 10, minArea: 262_144, maxArea: 4_194_304 } },
  { id: "kling/kling-v3-omni-image-generation", caps: { refs: 10, minArea: 262_144, maxArea: 16_777_216 } },
  { id: "kling/kling-v3-image-generation", caps: { refs: 1, minArea: 262_144, maxArea: 4_194_304 } },
];
const BASE_IMAGE: ImageCaps = { refs: 3, minArea: 262_144, maxArea: 4_194_304 };

const matches = (row: Match, id: string) => row.id === id || (row.prefix ?? []).some((p) => id.startsWith(p));

export function videoCaps(model: string): VideoCaps {
  return VIDEO_TABLE.find((r) => matches(r, model))?.caps ?? BASE_VIDEO;
}

export function imageCaps(model: string): ImageCaps {
  return IMAGE_TABLE.find((r) => matches(r, model))?.caps ?? BASE_IMAGE;
}

// ---- labels and hints -------------------------------------------------------------------------

export interface Choice<T = string> {
  value: T;
  label: string;
  hint?: string;
}

export const RESOLUTION_ORDER = ["480P", "720P", "768P", "1080P", "2K", "4K"];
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

export const IMAGE_RATIOS = ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"];
export const imageRatioChoices: Choice[] = IMAGE_RATIOS.map((r) => ({ value: r, label: r }));

export interface Quality {
  value: "1K" | "2K" | "4K";
  pixels: number;
  hint: string;
}
export const QUALITIES: Quality[] = [
  { value: "1K", pixels: 1_048_576, hint: "~1000 px · быстрее, дешевле" },
  { value: "2K", pixels: 4_194_304, hint: "~2000 px · чётче, для печати" },
  { value: "4K", pixels: 16_777_216, hint: "~4000 px · максимум деталей" },
];

export const qualitiesOf = (caps: ImageCaps): Quality[] =>
  QUALITIES.filter((q) => q.pixels <= 1.05 * caps.maxArea && q.pixels >= 0.6 * caps.minArea);

export const COUNT_CHOICES: Choice<number>[] = [
  { value: 1, label: "1 вариант" },
  { value: 2, label: "2 варианта" },
  { value: 3, label: "3 варианта" },
  { value: 4, label: "4 варианта" },
];

export const EXTEND_TIP =
  "Улучшать описание: ИИ переведёт просьбу на английский и распишет подробно — что в кадре, свет, стиль (немного дороже)";
export const SOUND_TIP = "Видео со звуком: музыка и шумы";

// ---- stored parameters ------------------------------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The stored parameters; a value of the wrong type counts as absent. */
export function readParams(): MediaParams {
  const raw = readJson<unknown>(STORAGE_KEYS.mediaParams);
  if (!isObject(raw)) return {};
  const out: MediaParams = {};
  if (typeof raw.size === "string") out.size = raw.size;
  if (typeof raw.n === "number" && Number.isFinite(raw.n)) out.n = raw.n;
  if (typeof raw.resolution === "string") out.resolution = raw.resolution;
  if (typeof raw.duration === "number" && Number.isFinite(raw.duration)) out.duration = raw.duration;
  if (typeof raw.ratio === "string") out.ratio = raw.ratio;
  if (typeof raw.video_audio === "boolean") out.video_audio = raw.video_audio;
  if (typeof raw.prompt_extend === "boolean") out.prompt_extend = raw.prompt_extend;
  return out;
}

/** Merges a change into the stored parameters and gives the result. */
export function writeParams(change: MediaParams): MediaParams {
  const next = { ...readParams(), ...change };
  writeJson(STORAGE_KEYS.mediaParams, next);
  return next;
}

// ---- derived values ---------------------------------------------------------------------------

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

// ---- attachments and references --------------------------------------------------------------

export type AttachmentKind = "image" | "video" | "audio" | "document";

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|heic|heif|bmp|avif)$/i;
const VIDEO_EXT = /\.(mp4|mov|webm|m4v|avi|mkv)$/i;
const AUDIO_EXT = /\.(mp3|wav|m4a|ogg|flac|aac|opus)$/i;

export function attachmentKind(a: { name?: string; mime?: string }): AttachmentKind {
  const mime = a.mime ?? "";
  const name = a.name ?? "";
  if (mime.startsWith("image/") || IMAGE_EXT.test(name)) return "image";
  if (mime.startsWith("video/") || VIDEO_EXT.test(name)) return "video";
  if (mime.startsWith("audio/") || AUDIO_EXT.test(name)) return "audio";
  return "document";
}

export interface Counts {
  images: number;
  videos: number;
  sounds: number;
  documents: number;
}

export function countKinds(kinds: readonly AttachmentKind[]): Counts {
  const c: Counts = { images: 0, videos: 0, sounds: 0, documents: 0 };
  for (const k of kinds) {
    if (k === "image") c.images++;
    else if (k === "video") c.videos++;
    else if (k === "audio") c.sounds++;
    else c.documents++;
  }
  return c;
}

const REFERENCE_WORD = /@\s*(?:картинк|фото|видео|ролик|звук|аудио|image|img|picture|photo|video|clip|audio|sound)/i;
const WEB_ADDRESS = /https?:\/\/[^\s<>"«»]+/i;

/** The first web address of a text, without the punctuation that closes a sentence around it. */
export function webAddress(text: string): string | null {
  const m = WEB_ADDRESS.exec(text);
  if (!m) return null;
  const trimmed = m[0].replace(/[.,;:!?)»"'”’]+$/u, "");
  return trimmed === "" ? null : trimmed;
}

/** Whether a video request's attachments are references the text points at rather than frames. */
export function referenceMode(caps: VideoCaps, counts: Counts, text: string): boolean {
  const total = counts.images + counts.videos + counts.sounds + counts.documents;
  if (caps.refsOnly) return total > 0;
  if (caps.refImages <= 0) return false;
  if (counts.videos > 0 || counts.sounds > 0) return true;
  if (counts.images > caps.frames) return true;
  if (REFERENCE_WORD.test(text)) return true;
  return caps.documents && (counts.documents > 0 || webAddress(text) !== null);
}

// "@" + a kind word + a number, as the renumbering reads it.
const KIND_WORDS: [string, AttachmentKind][] = [
  ["картинка", "image"],
  ["картинку", "image"],
  ["картинке", "image"],
  ["картинки", "image"],
  ["фото", "image"],
  ["image", "image"],
  ["img", "image"],
  ["picture", "image"],
  ["photo", "image"],
  ["图片", "image"],
  ["图像", "image"],
  ["видео", "video"],
  ["ролик", "video"],
  ["video", "video"],
  ["clip", "video"],
  ["视频", "video"],
  ["звук", "audio"],
  ["аудио", "audio"],
  ["audio", "audio"],
  ["sound", "audio"],
  ["音频", "audio"],
];
const WORD_KIND = new Map(KIND_WORDS.map(([w, k]) => [w, k]));

const AT = 64;

/** White space as a regular expression's `\s` reads it. */
function isWhiteSpace(c: number): boolean {
  if (c < 128) return c === 32 || (c >= 9 && c <= 13);
  return (
    c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

const isDigit = (c: number) => c >= 48 && c <= 57;

/** The kind a reference's word names, in any case. */
function wordKind(word: string): AttachmentKind | undefined {
  // Most references are written in lower case: the exact word is looked up first.
  return WORD_KIND.get(word) ?? (word.length <= 8 ? WORD_KIND.get(word.toLowerCase()) : undefined);
}

/**
 * The text after the attachment at `removed` of `kinds` goes: references to it are deleted with one
 * adjacent space, references to later files of its kind get their new numbers.
 *
 * A reference is "@", optional spaces, a word (no space, digit or "@"), optional spaces and a number;
 * the text is read in one pass from one "@" to the next.
 */
export function renumberReferences(text: string, kinds: readonly AttachmentKind[], removed: number): string {
  const gone = kinds[removed];
  if (gone === undefined || gone === "document") return text;
  let goneNumber = 0;
  for (let i = 0; i <= removed; i++) if (kinds[i] === gone) goneNumber++;
  const pieces: string[] = [];
  const n = text.length;
  let last = 0;
  let dropSpaceNext = false;
  for (let at = text.indexOf("@"); at >= 0; at = text.indexOf("@", at + 1)) {
    let j = at + 1;
    while (j < n && isWhiteSpace(text.charCodeAt(j))) j++;
    const word = j;
    for (; j < n; j++) {
      const c = text.charCodeAt(j);
      if (c === AT || isDigit(c) || isWhiteSpace(c)) break;
    }
    if (j === word) continue;
    const wordEnd = j;
    while (j < n && isWhiteSpace(text.charCodeAt(j))) j++;
    const digits = j;
    while (j < n && isDigit(text.charCodeAt(j))) j++;
    if (j === digits) continue;
    const end = j;
    const kind = wordKind(text.slice(word, wordEnd));
    const number = Number(text.slice(digits, end));
    // The next reference is looked for after this one.
    const next = end - 1;
    if (kind !== gone || number < goneNumber) {
      at = next;
      continue;
    }
    let before = text.slice(last, at);
    if (dropSpaceNext && before.startsWith(" ")) before = before.slice(1);
    dropSpaceNext = false;
    if (number > goneNumber) {
      pieces.push(before, text.slice(at, digits), String(number - 1));
    } else if (before.endsWith(" ")) {
      pieces.push(before.slice(0, -1));
    } else {
      pieces.push(before);
      dropSpaceNext = true;
    }
    last = end;
    at = next;
  }
  let rest = text.slice(last);
  if (dropSpaceNext && rest.startsWith(" ")) rest = rest.slice(1);
  pieces.push(rest);
  return pieces.join("");
}

// ---- Latin text -------------------------------------------------------------------------------

const LETTER = /\p{L}/u;
const LATIN = /\p{Script=Latin}/u;

/** The closing quote of an opening one: «…», "…", “…”, „…“; "" for any other character. */
function closingQuote(c: number): string {
  switch (c) {
    case 0xab:
      return "»";
    case 0x22:
      return '"';
    case 0x201c:
      return "”";
    case 0x201e:
      return "“";
    default:
      return "";
  }
}

const TU = 0x56fe; // 图

const isSpace = (c: number) => c === 32 || c === 9 || c === 10 || c === 13 || c === 0xa0;

/** The end of an "@" reference (a word and an optional number) or of "图" and a number at `i`, else `i`. */
function referenceEnd(text: string, i: number): number {
  let j = i + 1;
  if (text.charCodeAt(i) === TU) {
    while (j < text.length && isSpace(text.charCodeAt(j))) j++;
    const digits = j;
    while (j < text.length && isDigit(text.charCodeAt(j))) j++;
    return j > digits ? j : i;
  }
  while (j < text.length && isSpace(text.charCodeAt(j))) j++;
  const word = j;
  while (j < text.length) {
    const cp = text.codePointAt(j) ?? 0;
    if (!isLetterCode(cp)) break;
    j += cp > 0xffff ? 2 : 1;
  }
  if (j === word) return i;
  const afterWord = j;
  while (j < text.length && isSpace(text.charCodeAt(j))) j++;
  const digits = j;
  while (j < text.length && isDigit(text.charCodeAt(j))) j++;
  return j > digits ? j : afterWord;
}

function isLetterCode(cp: number): boolean {
  if ((cp >= 65 && cp <= 90) || (cp >= 97 && cp <= 122)) return true;
  if (cp < 128) return false;
  if (cp >= 0x400 && cp <= 0x4ff) return true;
  return LETTER.test(String.fromCodePoint(cp));
}

interface LetterCounts {
  latin: number;
  other: number;
}

/** How often the count looks whether the rest of the text can still change the answer. */
const SETTLED_EVERY = 128;

/**
 * Letters outside references, split into those outside quotes and those inside, in one pass. The
 * pass stops early once 3 letters stand outside quotes and the rest of the text, were every one of
 * its characters a letter of either kind, could not tip the Latin rule: the counts so far give the
 * same answer as the whole text's.
 */
function countLetters(text: string): { outside: LetterCounts; quoted: LetterCounts } {
  let outLatin = 0;
  let outOther = 0;
  let inLatin = 0;
  let inOther = 0;
  // The index of the closing quote while inside a quoted part, else -1.
  let closeAt = -1;
  const n = text.length;
  let settleAt = SETTLED_EVERY;
  for (let i = 0; i < n; ) {
    if (i >= settleAt) {
      settleAt = i + SETTLED_EVERY;
      const rest = n - i;
      if (outLatin + outOther >= 3 && (outLatin + rest < 4 * outOther || outLatin >= 4 * (outOther + rest))) break;
    }
    const c = text.charCodeAt(i);
    // Latin and Cyrillic letters, the bulk of a request, first.
    if ((c >= 97 && c <= 122) || (c >= 65 && c <= 90)) {
      if (closeAt < 0) outLatin++;
      else inLatin++;
      i++;
      continue;
    }
    if (c >= 0x400 && c <= 0x4ff) {
      if (closeAt < 0) outOther++;
      else inOther++;
      i++;
      continue;
    }
    if (c === AT || c === TU) {
      const end = referenceEnd(text, i);
      if (end > i) {
        i = end;
        continue;
      }
    }
    if (closeAt < 0) {
      const quote = closingQuote(c);
      // A quote counts only when it is closed.
      const close = quote === "" ? -1 : text.indexOf(quote, i + 1);
      if (close > i) {
        closeAt = close;
        i++;
        continue;
      }
    } else if (i === closeAt) {
      closeAt = -1;
      i++;
      continue;
    }
    if (c < 128) {
      i++;
      continue;
    }
    const cp = text.codePointAt(i) ?? c;
    const ch = String.fromCodePoint(cp);
    if (LETTER.test(ch)) {
      const latin = LATIN.test(ch);
      if (closeAt < 0) {
        if (latin) outLatin++;
        else outOther++;
      } else if (latin) inLatin++;
      else inOther++;
    }
    i += ch.length;
  }
  return { outside: { latin: outLatin, other: outOther }, quoted: { latin: inLatin, other: inOther } };
}

let lastText: string | null = null;
let lastLatin = false;

/** Whether a request is written in a Latin-script language (references and quotes aside). */
export function isLatin(text: string): boolean {
  if (text === lastText) return lastLatin;
  const { outside, quoted } = countLetters(text);
  let latin: boolean;
  if (outside.latin + outside.other >= 3) latin = outside.latin >= 4 * outside.other;
  else {
    const l = outside.latin + quoted.latin;
    const o = outside.other + quoted.other;
    latin = l >= 3 && l >= 4 * o;
  }
  lastText = text;
  lastLatin = latin;
  return latin;
}

// ---- request parameters -----------------------------------------------------------------------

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

// ---- check and hint ---------------------------------------------------------------------------

const plural = (n: number, one: string, many: string) => (n % 10 === 1 && n % 100 !== 11 ? one : many);

/** The reason a request cannot go, or null. */
export function checkRequest(kind: MediaKind, model: string, kinds: readonly AttachmentKind[], text: string): string | null {
  if (text.trim() === "" && kinds.length === 0) return null;
  const c = countKinds(kinds);
  if (kind === "image") {
    const caps = imageCaps(model);
    if (kinds.length > c.images) return "Модель картинок принимает только картинки-образцы — уберите другие файлы.";
    if (c.images > 0 && caps.refs === 0)
      return `«${model}» рисует только по тексту — уберите картинку или выберите модель, которая принимает образцы (например, qwen-image-3.0).`;
    if (c.images > caps.refs)
      return `«${model}» принимает не больше ${caps.refs} ${plural(caps.refs, "картинки-образца", "картинок-образцов")}, а приложено ${c.images}.`;
    if (text.trim() === "") return "Опишите словами, что нарисовать.";
    return null;
  }
  const caps = videoCaps(model);
  const refMode = referenceMode(caps, c, text);
  const allowed = refMode ? caps.refImages : caps.frames;
  if (caps.documents && c.documents > 1) return "К видео можно приложить один документ — ролик снимается по одному.";
  if (caps.documents && c.documents > 0 && webAddress(text) !== null) return "Ролик снимается по документу или по ссылке — оставьте что-то одно.";
  if (c.documents > 0 && caps.refVideos > 0 && !caps.documents)
    return "К видео можно приложить картинки, ролики и звук — другие файлы модель не принимает.";
  if (c.documents > 0 && !caps.documents) return "Для видео можно приложить только картинки — первый и последний кадр.";
  if (c.videos > 0 && caps.refVideos === 0) return "Эта модель не принимает ролики-образцы — выберите Seedance 2.0 или 2.5.";
  if (c.sounds > 0 && caps.refSounds === 0) return "Эта модель не принимает звук-образец — выберите Seedance 2.0 или 2.5.";
  if (c.videos > caps.refVideos) return `Роликов-образцов — не больше ${caps.refVideos}, а приложено ${c.videos}.`;
  if (c.sounds > caps.refSounds) return `Звуков-образцов — не больше ${caps.refSounds}, а приложено ${c.sounds}.`;
  if (c.images > allowed && refMode) return `Картинок-образцов — не больше ${allowed}, а приложено ${c.images}.`;
  if (c.images > allowed)
    return allowed === 1
      ? `Эта модель берёт одну картинку — первый кадр, а приложено ${c.images}.`
      : `Для видео — не больше ${allowed} картинок (первый и последний кадр), а приложено ${c.images}.`;
  if (c.sounds > 0 && c.images === 0 && c.videos === 0 && caps.refImages < 30) return "К звуку-образцу нужна хотя бы одна картинка или ролик.";
  return null;
}

const NO_FACES = "Фото реальных людей эта модель не принимает — подойдут рисованные или сгенерированные персонажи.";
const ENGLISH_HINT =
  "Модель лучше понимает английский: пишите по-английски или включите «Улучшать описание» — ИИ переведёт и распишет просьбу.";

/** The advice under the text when nothing blocks the request, or null. */
export function requestHint(kind: MediaKind, model: string, kinds: readonly AttachmentKind[], text: string, promptExtend: boolean): string | null {
  const c = countKinds(kinds);
  let known: boolean | null = null;
  const latin = () => (known ??= isLatin(text));
  if (kind === "image" && c.images > 0 && imageCaps(model).refs > 0) {
    return latin() ? "Сошлитесь на образец в тексте — «в стиле @image1»." : "Сошлитесь на образец в тексте — «в стиле @картинка1».";
  }
  if (kind === "video" && kinds.length > 0) {
    const caps = videoCaps(model);
    let hint: string | null = null;
    if (caps.documents && c.documents > 0) {
      hint = "Ролик по документу: модель прочитает его (до 50 страниц) и снимет видео по содержанию.";
      if (c.images + c.videos + c.sounds > 0) hint += " Картинки, ролики и звук — образцы.";
    } else if (referenceMode(caps, c, text)) {
      hint = latin()
        ? "Приложенное — образцы: сошлитесь на них в тексте через @ — «as in @image1», «motion like @video1»."
        : "Приложенное — образцы: сошлитесь на них в тексте через @ — «как на @картинка1», «движение как в @видео1».";
    } else if (c.images === 1) {
      hint = "Картинка станет первым кадром видео, формат ролика — как у неё.";
    } else if (c.images === 2 && caps.frames === 2) {
      hint = "Первая картинка — первый кадр, вторая — последний; формат ролика — как у картинок.";
    }
    if (caps.noRealFaces && c.images > 0) hint = hint ? `${hint} ${NO_FACES}` : NO_FACES;
    if (hint) return hint;
  }
  if (!promptExtend && /[\u0400-\u04FF]{3}/u.test(text) && !(kind === "image" && model.startsWith("ark/doubao-seedream-5")) && !latin()) {
    return ENGLISH_HINT;
  }
  return null;
}

// ---- estimate ---------------------------------------------------------------------------------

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
