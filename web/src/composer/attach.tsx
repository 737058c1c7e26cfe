import { useCallback, useState, type ClipboardEvent, type RefObject } from "react";
import { FileText, X } from "lucide-react";
import { appApi, fileApi } from "../lib/api";
import { formatSize } from "../lib/format";
import { errorText } from "../lib/invoke";
import { textAfterRemoval } from "../media/composer_view";
import type { ModelKind } from "../models/catalogue";
import { Menu, MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";
import { fromPath, isLongPaste, pastedFile, pastedText, releasePreviews, type ComposerAttachment } from "./attachments";

// How files come into a question (the file picker, a screenshot, a paste, a path from the owner)
// and go out of it, with the row of attached files and the paperclip's menu.

const SCREENSHOT_HINT = "Выделите область — затем нажмите Ctrl+V в поле вопроса";

export interface Attach {
  addPaths: (paths: readonly string[]) => void;
  pickFiles: () => Promise<void>;
  takeScreenshot: () => Promise<void>;
  remove: (key: string) => void;
  onPaste: (e: ClipboardEvent<HTMLTextAreaElement>) => void;
  menuOpen: boolean;
  setMenuOpen: (open: boolean | ((open: boolean) => boolean)) => void;
}

export function useAttach({ kind, text, attachments, changeText, changeAttachments }: {
  kind: ModelKind;
  text: string;
  attachments: readonly ComposerAttachment[];
  changeText: (next: string) => void;
  changeAttachments: (edit: (list: ComposerAttachment[]) => ComposerAttachment[]) => void;
}): Attach {
  const [menuOpen, setMenuOpen] = useState(false);

  const addPaths = useCallback(
    (paths: readonly string[]) => {
      const added = paths.filter((p) => typeof p === "string" && p !== "").map((p) => fromPath(p));
      if (added.length > 0) changeAttachments((list) => [...list, ...added]);
    },
    [changeAttachments],
  );

  const pickFiles = useCallback(async () => {
    setMenuOpen(false);
    try {
      addPaths((await fileApi.pick()) ?? []);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, [addPaths]);

  const takeScreenshot = useCallback(async () => {
    setMenuOpen(false);
    try {
      const path = await appApi.capture();
      if (typeof path === "string" && path !== "") addPaths([path]);
      else toast(SCREENSHOT_HINT);
    } catch (e) {
      toast(errorText(e), "error");
    }
  }, [addPaths]);

  const remove = (key: string) => {
    // Picture and video requests point at their files by number; the numbers follow the removal.
    const at = attachments.findIndex((a) => a.key === key);
    if (kind !== "chat" && at >= 0) {
      const next = textAfterRemoval(text, attachments, at);
      if (next !== text) changeText(next);
    }
    changeAttachments((list) => {
      releasePreviews(list.filter((a) => a.key === key));
      return list.filter((a) => a.key !== key);
    });
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length > 0) {
      e.preventDefault();
      const now = new Date();
      changeAttachments((list) => [...list, ...files.map((f) => pastedFile(f, now))]);
      return;
    }
    const pasted = e.clipboardData?.getData("text/plain") ?? "";
    if (kind !== "image" && kind !== "video" && isLongPaste(pasted)) {
      e.preventDefault();
      changeAttachments((list) => [...list, pastedText(pasted, list)]);
    }
  };

  return { addPaths, pickFiles, takeScreenshot, remove, onPaste, menuOpen, setMenuOpen };
}

/** The attached files above the text; each can be taken off while nothing is being sent. */
export function AttachmentList({ attachments, sending, onRemove }: {
  attachments: readonly ComposerAttachment[];
  sending: boolean;
  onRemove: (key: string) => void;
}) {
  if (attachments.length === 0) return null;
  return (
    <ul className="flex flex-wrap gap-2" aria-label="Вложения">
      {attachments.map((a) => (
        <li key={a.key} data-testid="attachment" className="flex max-w-60 items-center gap-2 rounded-lg border border-line px-2 py-1 text-sm">
          {a.preview ? <img src={a.preview} alt="" className="h-8 w-8 rounded object-cover" /> : <FileText size={18} aria-hidden />}
          <span className="flex min-w-0 flex-col">
            <span className="truncate" data-testid="attachment-name">
              {a.name}
            </span>
            <span className="text-xs text-fg3">{a.path ? "с компьютера" : formatSize(a.size)}</span>
          </span>
          {!sending && (
            <button type="button" className="icon-btn" title="Убрать" aria-label="Убрать" onClick={() => onRemove(a.key)}>
              <X size={14} />
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

/** The paperclip's menu: files from the computer or a screenshot of an area. */
export function AttachMenu({ anchor, attach }: { anchor: RefObject<HTMLButtonElement | null>; attach: Attach }) {
  return (
    <Menu anchor={anchor} open={attach.menuOpen} onClose={() => attach.setMenuOpen(false)} placement="top-start">
      <MenuItem onSelect={() => void attach.pickFiles()}>
        <span className="flex w-full justify-between">
          <span>Файлы с компьютера</span>
          <span className="text-xs text-fg3">Ctrl+O</span>
        </span>
      </MenuItem>
      <MenuItem onSelect={() => void attach.takeScreenshot()}>Снимок области экрана</MenuItem>
    </Menu>
  );
}
