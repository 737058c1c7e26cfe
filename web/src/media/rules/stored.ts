// The media parameters the user picked last, kept across requests and restarts.

import { readJson, STORAGE_KEYS, writeJson } from "../../lib/storage";
import type { MediaParams } from "./caps";

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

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
