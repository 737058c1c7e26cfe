import { useState } from "react";
import { Pencil, RotateCcw } from "lucide-react";
import { errorText } from "../lib/invoke";
import { formatTime } from "../lib/format";
import { CopyButton } from "../markdown/copy_button";
import { toast } from "../ui/toast";
import { FileCard } from "./file_card";
import { openFile } from "./file_actions";
import type { MediaPart, ViewMessage, ViewPart } from "./view_message";

// The user's question: its attachments, the text in a bubble, and the actions to copy, edit and
// ask again, or roll the chat back to it.

export interface UserMessageProps {
  message: ViewMessage;
  /** Sends the edited question again; `revert` also undoes the agent's later file changes. */
  onEdit?: (text: string, revert: boolean) => Promise<unknown> | void;
  onRewind?: () => void;
  /** How many file changes the agent made after this question. */
  filesAfter?: number;
}

export const REWIND_QUESTION_TIP =
  "Откатить к этому вопросу: он и всё после него уйдут из чата, правки файлов агента после него отменятся, а текст вернётся в поле ввода";

function Attachments({ parts }: { parts: readonly ViewPart[] }) {
  const shown = parts.filter((p) => p.type !== "sources") as Exclude<ViewPart, { type: "sources" }>[];
  if (shown.length === 0) return null;
  return (
    <div className="flex flex-wrap items-end justify-end gap-2">
      {shown.map((p, i) =>
        p.type === "image" && p.url && p.path ? (
          <img
            key={i}
            src={(p as MediaPart).url}
            alt={p.name || "картинка"}
            title={`${p.name || "картинка"} — двойной щелчок, чтобы открыть`}
            className="h-auto max-h-40 rounded-xl object-cover"
            style={{ maxWidth: 240 }}
            onDoubleClick={() => void openFile(p.path)}
          />
        ) : (
          <FileCard key={i} part={p} />
        ),
      )}
    </div>
  );
}

function EditBox({ message, onEdit, filesAfter, onDone }: Required<Pick<UserMessageProps, "onEdit">> & { message: ViewMessage; filesAfter: number; onDone: () => void }) {
  const [draft, setDraft] = useState(message.content);
  const [revert, setRevert] = useState(false);
  const [sending, setSending] = useState(false);

  const send = async () => {
    const text = draft.trim();
    if (!text || sending) return;
    setSending(true);
    try {
      await onEdit(text, revert);
      onDone();
    } catch (e) {
      toast(errorText(e), "error");
      setSending(false);
    }
  };

  return (
    <div className="edit-box flex w-full max-w-[640px] flex-col gap-2 rounded-2xl border border-line bg-surface p-3">
      <textarea className="input min-h-24 w-full resize-y" value={draft} onChange={(e) => setDraft(e.target.value)} autoFocus />
      {filesAfter > 0 && (
        <label className="flex items-center gap-2 text-sm text-fg2">
          <input type="checkbox" checked={revert} onChange={(e) => setRevert(e.target.checked)} />
          {`Вернуть и файлы, которые агент изменил после этого вопроса (${filesAfter})`}
        </label>
      )}
      <div className="flex items-center justify-between gap-2">
        <span className="text-xs text-fg3">Ответы после этого вопроса уйдут из чата.</span>
        <div className="flex gap-2">
          <button type="button" className="btn btn-ghost btn-sm" onClick={onDone}>
            Отмена
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={draft.trim() === "" || sending} onClick={() => void send()}>
            Отправить заново
          </button>
        </div>
      </div>
    </div>
  );
}

export function UserMessage({ message, onEdit, onRewind, filesAfter = 0 }: UserMessageProps) {
  const [editing, setEditing] = useState(false);
  return (
    <div className="user-message group flex flex-col items-end gap-2" data-id={message.id} data-role="user">
      <Attachments parts={message.parts} />
      {editing && onEdit ? (
        <EditBox message={message} onEdit={onEdit} filesAfter={filesAfter} onDone={() => setEditing(false)} />
      ) : (
        message.content !== "" && (
          <div className="user-bubble selectable max-w-[85%] whitespace-pre-wrap rounded-2xl bg-strong px-4 py-2 text-[15px] [overflow-wrap:anywhere]">
            {message.content}
          </div>
        )
      )}
      {!editing && (
        <div className="action-row flex items-center gap-1 text-xs text-fg3 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
          <span>{formatTime(message.created_at)}</span>
          <CopyButton text={message.content} />
          {onEdit && (
            <button type="button" className="icon-btn" aria-label="Изменить и спросить заново" title="Изменить и спросить заново" onClick={() => setEditing(true)}>
              <Pencil size={14} aria-hidden />
            </button>
          )}
          {onRewind && (
            <button type="button" className="icon-btn" aria-label={REWIND_QUESTION_TIP} title={REWIND_QUESTION_TIP} onClick={onRewind}>
              <RotateCcw size={14} aria-hidden />
            </button>
          )}
        </div>
      )}
    </div>
  );
}
