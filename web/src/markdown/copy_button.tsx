import { useEffect, useRef, useState } from "react";
import { Check, Copy } from "lucide-react";

// A button that puts a text on the clipboard and says so in its tooltip for a moment.

export const COPIED_MS = 1400;

export interface CopyButtonProps {
  /** The text, or a function that produces it at the moment of the click. */
  text: string | (() => string);
  label?: string;
  className?: string;
}

export function CopyButton({ text, label = "Скопировать", className = "" }: CopyButtonProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const copy = async () => {
    const value = typeof text === "function" ? text() : text;
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      // Without clipboard access there is nothing to confirm; the button stays as it was.
      return;
    }
    if (timer.current !== null) clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  };

  return (
    <button
      type="button"
      className={`icon-btn ${className}`}
      aria-label={label}
      title={copied ? "Скопировано" : label}
      data-copied={copied ? "" : undefined}
      onClick={() => void copy()}
    >
      {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
    </button>
  );
}
