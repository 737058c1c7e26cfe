// What screens follow of the media parameters and runs: the stored parameters (shared by every
// composer of the page), the length of attached reference videos, and a run's status line.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridge } from "../bridge/current";
import { readParams, writeParams, type MediaParams } from "./rules";
import { mediaStore, statusText, type StatusParts } from "./store";

let current: MediaParams | null = null;
const listeners = new Set<() => void>();

function params(): MediaParams {
  current ??= readParams();
  return current;
}

/** Merges a choice into the stored parameters; every control of the page sees it. */
export function changeParams(change: MediaParams): void {
  current = writeParams(change);
  for (const l of [...listeners]) l();
}

export function useMediaParams(): MediaParams {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
    params,
  );
}

// ---- reference video lengths ------------------------------------------------------------------

export const METADATA_WAIT_MS = 15_000;
/** Lengths kept for videos asked about again; attachment keys are new for every file attached. */
const LENGTHS_KEPT = 64;
const lengths = new Map<string, Promise<number>>();

export interface VideoSource {
  key: string;
  path?: string;
  blob?: Blob;
}

/**
 * The length of a video in seconds from its metadata; 0 when it cannot be read within 15 s. A
 * pasted video is read through an object address that is let go once the read is over: a kept
 * address would hold the video's bytes for the page's life.
 */
export function videoSeconds(v: VideoSource): Promise<number> {
  let known = lengths.get(v.key);
  if (!known) {
    known = new Promise<number>((resolve) => {
      const owned = !v.path && v.blob ? URL.createObjectURL(v.blob) : null;
      const address = v.path ? bridge.convertFileSrc(v.path) : (owned ?? "");
      const video = document.createElement("video");
      video.preload = "metadata";
      video.muted = true;
      const done = (s: number) => {
        clearTimeout(timer);
        video.removeAttribute("src");
        if (owned !== null) URL.revokeObjectURL(owned);
        resolve(Number.isFinite(s) && s > 0 ? s : 0);
      };
      const timer = setTimeout(() => done(0), METADATA_WAIT_MS);
      video.onloadedmetadata = () => done(video.duration);
      video.onerror = () => done(0);
      video.src = address;
    });
    if (lengths.size >= LENGTHS_KEPT) lengths.delete(lengths.keys().next().value as string);
    lengths.set(v.key, known);
  }
  return known;
}

/** The lengths of the given videos, 0 until each is known. */
export function useVideoSeconds(videos: readonly VideoSource[]): number[] {
  const keys = videos.map((v) => v.key).join("|");
  const [known, setKnown] = useState<Record<string, number>>({});
  useEffect(() => {
    let live = true;
    for (const v of videos) {
      if (known[v.key] !== undefined) continue;
      void videoSeconds(v).then((s) => {
        if (live) setKnown((k) => (k[v.key] === s ? k : { ...k, [v.key]: s }));
      });
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys]);
  return videos.map((v) => known[v.key] ?? 0);
}

// ---- runs -------------------------------------------------------------------------------------

/** The media run's status line for a message in its parts (null when no run makes it); redrawn every second. */
export function useMediaStatus(msgId: string): StatusParts | null {
  const store = mediaStore();
  const last = useRef<{ text: string; parts: StatusParts | null }>({ text: "", parts: null });
  const subscribe = useCallback(
    (l: () => void) => {
      const a = store.subscribe(l);
      const b = store.onTick(l);
      return () => {
        a();
        b();
      };
    },
    [store],
  );
  return useSyncExternalStore(subscribe, () => {
    const parts = store.statusParts(msgId);
    const text = parts ? statusText(parts) : "";
    // The same line gives the same object, so that an unchanged line draws nothing.
    if (text !== last.current.text) last.current = { text, parts };
    return last.current.parts;
  });
}

/** The page's media store; the component re-renders when runs come, change or go. */
export function useMediaStore() {
  const store = mediaStore();
  useSyncExternalStore(store.subscribe, store.snapshot);
  return store;
}
