import { forwardRef, useImperativeHandle, useRef, useState } from "react";
import type { DraftAttachment } from "../chat/send";
import { getSettings } from "../lib/settings";
import type { ComposerHandle, ComposerProps } from "./types";

// A plain question box: Enter sends the text with the attached paths and the current toggles.

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const [text, setText] = useState("");
  const [files, setFiles] = useState<DraftAttachment[]>([]);
  const box = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(
    ref,
    () => ({
      addPaths: (paths) => setFiles((f) => [...f, ...paths.map((path) => ({ path }))]),
      focus: () => box.current?.focus(),
      setText: (t) => {
        setText(t);
        box.current?.focus();
      },
      insertText: (t) => setText((old) => (old ? `${old}\n${t}` : t)),
      openAttachMenu: () => {},
      takeScreenshot: () => {},
    }),
    [],
  );
  const send = () => {
    const question = text.trim();
    if (!question && files.length === 0) return;
    const sent = files;
    setText("");
    setFiles([]);
    props.onSend(question, sent, getSettings().toggles).catch(() => {
      setText(question);
      setFiles(sent);
    });
  };
  return (
    <div className="composer flex flex-col gap-2 rounded-2xl border border-line bg-surface p-3">
      {files.length > 0 && (
        <ul className="composer-files text-xs text-fg3">
          {files.map((f, i) => (
            <li key={i}>{f.path}</li>
          ))}
        </ul>
      )}
      <textarea
        ref={box}
        aria-label="Вопрос"
        placeholder="Спросите что-нибудь"
        value={text}
        autoFocus={props.autoFocus}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            send();
          }
        }}
        className="min-h-[44px] resize-none bg-transparent px-1 text-[15px] outline-none"
      />
      <div className="flex items-center gap-2">{props.picker}</div>
    </div>
  );
});
