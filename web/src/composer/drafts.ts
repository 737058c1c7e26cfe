// The composer's drafts: one per draft key, kept in memory (with pasted bytes) and in local storage
// as text and file paths. Every write rewrites the whole stored object; when the store is full the
// oldest other drafts give way, never the one being written. The memory copies follow the stored
// ones: a draft that gives way there goes here too, its pictures' addresses let go.

import { limitDrafts, readJson, readString, removeKey, STORAGE_KEYS, tryWriteString, writeString, type Draft, type DraftFile } from "../lib/storage";
import { fromPath, releasePreviews, type ComposerAttachment } from "./attachments";

export interface LoadedDraft {
  text: string;
  attachments: ComposerAttachment[];
}

const memory = new Map<string, LoadedDraft>();
let newFixed = false;
/**
 * The keys of drafts whose chats were deleted (the latest ones): a composer still open on such a
 * chat saves its unsaved text as it closes, which must not bring the draft back.
 */
const gone = new Set<string>();
const GONE_KEPT = 256;

const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

/** The stored drafts; anything that is not a JSON object counts as none. */
function readStored(): Record<string, Draft> {
  const raw = readJson<unknown>(STORAGE_KEYS.drafts);
  return isRecord(raw) ? (raw as Record<string, Draft>) : {};
}

/** Once per page: the first start without the marker sets it and forgets the stored draft of a new chat. */
export function fixNewDraftOnce(): void {
  if (newFixed) return;
  newFixed = true;
  if (readString(STORAGE_KEYS.draftsNewFixed) !== null) return;
  writeString(STORAGE_KEYS.draftsNewFixed, "1");
  const stored = readStored();
  if (!("new" in stored)) return;
  delete stored.new;
  writeAll(stored, null);
}

/** The draft of a key: the memory copy (its attachments, the stored text), else the stored entry. */
export function loadDraft(key: string): LoadedDraft | null {
  const stored = readStored()[key];
  const kept = memory.get(key);
  if (kept) return { text: typeof stored?.text === "string" && stored.text !== "" ? stored.text : kept.text, attachments: kept.attachments };
  if (!isRecord(stored)) return null;
  const files = Array.isArray(stored.files) ? stored.files.filter((f) => isRecord(f) && typeof f.path === "string" && f.path !== "") : [];
  const text = typeof stored.text === "string" ? stored.text : "";
  if (text === "" && files.length === 0) return null;
  return {
    text,
    attachments: files.map((f, i) => ({ ...fromPath(f.path, `r${i + 1}`), name: f.name || fromPath(f.path, "").name, mime: f.mime ?? "", size: f.size ?? 0 })),
  };
}

/**
 * Writes the whole object; on a failure drops the oldest entry other than `keep` and tries again,
 * and when `keep` alone does not fit, stores its text as "". Gives what was written, null for nothing.
 */
function writeAll(drafts: Record<string, Draft>, keep: string | null): Record<string, Draft> | null {
  let next = { ...drafts };
  for (;;) {
    if (tryWriteString(STORAGE_KEYS.drafts, JSON.stringify(next))) return next;
    const others = Object.entries(next)
      .filter(([k]) => k !== keep)
      .sort((a, b) => (a[1].at ?? 0) - (b[1].at ?? 0));
    if (others.length > 0) {
      delete next[others[0][0]];
      continue;
    }
    if (keep !== null && next[keep] && next[keep].text !== "") {
      next = { [keep]: { ...next[keep], text: "" } };
      continue;
    }
    return null;
  }
}

/** Drops the memory copies whose drafts the store no longer holds, but never `keep`'s. */
function followStored(stored: Record<string, Draft> | null, keep: string): void {
  if (stored === null) return;
  for (const [key, draft] of [...memory]) {
    if (key === keep || key in stored) continue;
    memory.delete(key);
    releasePreviews(draft.attachments);
  }
}

/** Writes a draft: blank text without attachments removes it, else memory and storage take it. */
export function saveDraft(key: string, text: string, attachments: readonly ComposerAttachment[], nowMs = Date.now()): void {
  if (gone.has(key)) return;
  if (text.trim() === "" && attachments.length === 0) {
    removeDraft(key);
    return;
  }
  memory.set(key, { text, attachments: [...attachments] });
  const files: DraftFile[] = attachments
    .filter((a) => a.path)
    .map((a) => ({ path: a.path as string, name: a.name, mime: a.mime, size: a.size }));
  const stored = readStored();
  stored[key] = { text, files, at: nowMs };
  followStored(writeAll(limitDrafts(stored, nowMs), key), key);
}

/** A draft whose chat is gone: its pictures' addresses are let go with it, and it is not saved again. */
export function discardDraft(key: string): void {
  gone.add(key);
  if (gone.size > GONE_KEPT) gone.delete(gone.values().next().value as string);
  const kept = memory.get(key);
  removeDraft(key);
  if (kept) releasePreviews(kept.attachments);
}

/** Removes a draft; its attachments stay the caller's (a sent draft's are still on their way). */
export function removeDraft(key: string): void {
  memory.delete(key);
  const stored = readStored();
  if (!(key in stored)) return;
  delete stored[key];
  if (Object.keys(stored).length === 0) removeKey(STORAGE_KEYS.drafts);
  else writeAll(stored, null);
}
