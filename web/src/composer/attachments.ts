// Files in the composer: by path (drop, mention, picker, screenshot) or as pasted bytes.

import { codePointLength } from "../lib/text";

export interface ComposerAttachment {
  /** Unique within the page. */
  key: string;
  path?: string;
  blob?: Blob;
  name: string;
  mime: string;
  size: number;
  /** An object address of a pasted picture. */
  preview?: string;
}

/** A paste of this many characters or more becomes a text file. */
export const LONG_PASTE_CHARS = 4000;
export const PASTED_TEXT = "Вставленный текст";

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|heic|bmp)$/i;

let counter = 0;
export const nextAttachmentKey = () => `a${++counter}`;

/** An attachment of a file on disk: its last path component, a picture type by extension, no size. */
export function fromPath(path: string, key = nextAttachmentKey()): ComposerAttachment {
  const parts = path.split(/[/\\]/).filter(Boolean);
  const name = parts.length ? parts[parts.length - 1] : "файл";
  return { key, path, name, mime: IMAGE_NAME.test(name) ? "image/*" : "", size: 0 };
}

/** The name of a pasted file: a nameless paste or the clipboard's "image.png" is a dated snapshot. */
export function pastedFileName(name: string, now = new Date()): string {
  if (name !== "" && name !== "image.png") return name;
  const time = now.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit", second: "2-digit" }).replace(/:/g, ".");
  return `Снимок ${time}.png`;
}

/** Whether a pasted text goes to a file rather than into the box. */
export const isLongPaste = (text: string) => codePointLength(text) >= LONG_PASTE_CHARS;

/** "Вставленный текст.txt", then "Вставленный текст 2.txt" and on, counting the earlier ones. */
export function pastedTextName(attachments: readonly ComposerAttachment[]): string {
  const n = 1 + attachments.filter((a) => a.name.startsWith(PASTED_TEXT)).length;
  return n > 1 ? `${PASTED_TEXT} ${n}.txt` : `${PASTED_TEXT}.txt`;
}

export function pastedText(text: string, attachments: readonly ComposerAttachment[]): ComposerAttachment {
  const blob = new Blob([text], { type: "text/plain" });
  return { key: nextAttachmentKey(), blob, name: pastedTextName(attachments), mime: "text/plain", size: blob.size };
}

export function pastedFile(file: File, now = new Date()): ComposerAttachment {
  const image = file.type.startsWith("image/");
  return {
    key: nextAttachmentKey(),
    blob: file,
    name: pastedFileName(file.name, now),
    mime: file.type,
    size: file.size,
    preview: image && typeof URL.createObjectURL === "function" ? URL.createObjectURL(file) : undefined,
  };
}

export function releasePreviews(attachments: readonly ComposerAttachment[]): void {
  for (const a of attachments) if (a.preview && typeof URL.revokeObjectURL === "function") URL.revokeObjectURL(a.preview);
}
