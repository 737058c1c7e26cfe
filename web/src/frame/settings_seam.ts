import type { ComponentType } from "react";

// The frame opens the settings dialog through this seam. The dialog registers itself here when it
// exists; until then the frame only keeps what was asked for.

export interface SettingsRequest {
  /** "general", "models", "memory", … */
  section: string;
  /** Opened to connect a model: the models section starts adding a provider. */
  adding: boolean;
}

export type SettingsDialogComponent = ComponentType<{
  request: SettingsRequest;
  onClose: () => void;
  /** The project folder of the open chat, whose MCP servers the dialog lists. */
  folder?: string | null;
}>;

let dialog: SettingsDialogComponent | null = null;

export function provideSettingsDialog(component: SettingsDialogComponent | null): void {
  dialog = component;
}

export function settingsDialog(): SettingsDialogComponent | null {
  return dialog;
}
