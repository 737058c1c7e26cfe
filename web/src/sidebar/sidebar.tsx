import { forwardRef } from "react";

/** What the frame can ask of the sidebar. */
export type SidebarHandle = { focusSearch(): void };

export type SidebarProps = {
  /** The chat on screen; null for a new chat. */
  currentChatId: string | null;
  /** Opens a chat, or a new chat (null) in `folder` when one is given. */
  onOpen(chatId: string | null, folder?: string): void;
  /** Collapses the sidebar (or closes the drawer). */
  onToggle(): void;
  /** Opens the settings dialog at a section ("general", "models", …). */
  onOpenSettings(section: string): void;
  /** The remote-folder dialog: the chosen project URI, or null when cancelled. */
  openRemoteFolder(): Promise<string | null>;
};

// Placeholder until the sidebar lands: the frame's layout keeps its place.
export const Sidebar = forwardRef<SidebarHandle, SidebarProps>(function Sidebar() {
  return <aside className="sidebar" />;
});
