export type TerminalPanelProps = {
  /** Shown; a hidden panel keeps its tabs and their processes. */
  open: boolean;
  /** The current project folder for a new tab: the chat's `cwd`, else the new chat's folder. */
  folder(): string | null;
  /** The panel asks to be hidden (its hide button, or its last tab closed). */
  onHide(): void;
};

// Placeholder until the terminal panel lands.
export function TerminalPanel(_props: TerminalPanelProps) {
  return null;
}
