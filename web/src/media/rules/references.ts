// The files of a request and the text's "@" references to them: each file's kind, whether the files
// are references or frames, and the renumbering of the references when a file goes.

import type { VideoCaps } from "./caps";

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

/** The code of "@". */
export const AT = 64;

/** White space as a regular expression's `\s` reads it. */
function isWhiteSpace(c: number): boolean {
  if (c < 128) return c === 32 || (c >= 9 && c <= 13);
  return (
    c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

export const isDigit = (c: number) => c >= 48 && c <= 57;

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
