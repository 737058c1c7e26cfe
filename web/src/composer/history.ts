import { useCallback, useState, type KeyboardEvent } from "react";

// Up and Down in the question box walk through the chat's earlier questions, while the box is empty
// or shows one of them already; Down past the newest leaves the box empty again.

export interface QuestionHistory {
  /** Leaves the walk: the next Up starts again from the newest question. */
  reset: () => void;
  /** Takes Up and Down for the walk; true when the key belonged to it. `free`: no modifier and no
   *  input method composing. */
  onKeyDown: (e: KeyboardEvent<HTMLTextAreaElement>, free: boolean) => boolean;
}

export function useQuestionHistory(history: readonly string[], text: string, changeText: (next: string, caretAt: number) => void): QuestionHistory {
  // The question shown, as an index into `history`; null while the box holds the user's own text.
  const [index, setIndex] = useState<number | null>(null);
  const reset = useCallback(() => setIndex(null), []);

  const show = (at: number | null) => {
    setIndex(at);
    const shown = at === null ? "" : history[at];
    changeText(shown, shown.length);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>, free: boolean): boolean => {
    if ((e.key !== "ArrowUp" && e.key !== "ArrowDown") || !free || (text !== "" && index === null)) return false;
    const el = e.currentTarget;
    // Within a text of several lines the arrows move the caret until it stands on the first or
    // last line.
    if (e.key === "ArrowUp") {
      if (text.slice(0, el.selectionStart).includes("\n")) return true;
      if (index === null) {
        if (history.length === 0) return true;
        e.preventDefault();
        show(history.length - 1);
      } else {
        e.preventDefault();
        if (index > 0) show(index - 1);
      }
    } else {
      if (text.slice(el.selectionEnd).includes("\n") || index === null) return true;
      e.preventDefault();
      show(index < history.length - 1 ? index + 1 : null);
    }
    return true;
  };

  return { reset, onKeyDown };
}
