import { createElement, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { Dialog } from "./dialog";

// The app's own yes-or-no question, asked before anything that cannot be taken back. Escape, the
// close button, a click beside the dialog and the cancel button all answer "no"; the focus starts
// on the confirming button, so Enter answers "yes", and Tab reaches the cancel button.

export const CANCEL_TEXT = "Отмена";

export interface ConfirmDialogProps {
  open: boolean;
  /** The question; a blank line in it starts a new paragraph. */
  children: ReactNode;
  /** The confirming button's text: what it does ("Удалить", "Откатить"). */
  confirm: string;
  cancel?: string;
  onAnswer: (yes: boolean) => void;
}

export function ConfirmDialog({ open, children, confirm, cancel = CANCEL_TEXT, onAnswer }: ConfirmDialogProps) {
  return (
    <Dialog
      open={open}
      onClose={() => onAnswer(false)}
      width={420}
      className="confirm-dialog"
      footer={
        <>
          <button type="button" className="btn btn-secondary" onClick={() => onAnswer(false)}>
            {cancel}
          </button>
          <button type="button" className="btn btn-primary" data-autofocus onClick={() => onAnswer(true)}>
            {confirm}
          </button>
        </>
      }
    >
      <div className="confirm-question whitespace-pre-line">{children}</div>
    </Dialog>
  );
}

/**
 * Asks `question` in a confirmation dialog over everything open and resolves with the answer.
 * For call sites that ask in the middle of an action: `if (!(await askConfirm(q, "Удалить"))) return;`.
 */
export function askConfirm(question: string, confirm: string, cancel: string = CANCEL_TEXT): Promise<boolean> {
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  return new Promise((resolve) => {
    let answered = false;
    const onAnswer = (yes: boolean) => {
      if (answered) return;
      answered = true;
      resolve(yes);
      root.render(createElement(ConfirmDialog, { open: false, confirm, cancel, onAnswer, children: question }));
      // Unmounted after the event that answered has run its course.
      setTimeout(() => {
        root.unmount();
        host.remove();
      });
    };
    root.render(createElement(ConfirmDialog, { open: true, confirm, cancel, onAnswer, children: question }));
  });
}
