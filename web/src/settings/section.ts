import type { ComponentType } from "react";

// What the dialog hands each section view. Its own module, so that the views and the table of
// views can name it without importing the dialog that imports them.

export interface SectionProps {
  /** The models section opens the provider editor at once. */
  adding: boolean;
  /** The project folder of the open chat, for the MCP section. */
  folder: string | null;
  openSection: (id: string) => void;
}

export type SectionView = ComponentType<SectionProps>;
