// What each picture and video model takes: the capability tables, looked up by model id, and the
// parameters a request carries.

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

/** Every resolution any model offers, from the lowest to the highest. */
export const RESOLUTION_ORDER = ["480P", "720P", "768P", "1080P", "2K", "4K"];

export const IMAGE_RATIOS = ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"];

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
