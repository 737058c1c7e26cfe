import { createContext } from "react";

// A plain-text stand-in for the message renderer: the text in a block, line breaks kept.

export function Markdown(props: { text: string; className?: string }) {
  return <div className={`whitespace-pre-wrap ${props.className ?? ""}`}>{props.text}</div>;
}

export function ThrottledMarkdown(props: { text: string; className?: string }) {
  return <Markdown {...props} />;
}

/** Opens a file link of an answer; null where links are not opened. */
export const FileLinkContext = createContext<((target: string) => void) | null>(null);
