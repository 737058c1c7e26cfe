// What the composer takes from its owner (the chat view or the start screen) and what it offers
// back. The composer itself lives beside this file.

import type { ReactNode } from "react";
import type { DraftAttachment, RunToggles } from "../chat/send";
import type { ModelEntry, ModelKind } from "../models/catalogue";

/** The spend of recent answers of the current model, for the send slot's cost estimate. */
export interface CostHistory {
  /** Mean model calls per answer, to one decimal. */
  calls: number;
  /** Mean output tokens per call. */
  output: number;
  /** Context tokens carried into each call. */
  context: number;
  /** The share of the input read from the provider's cache, 0 to 1. */
  cached: number;
}

export type ComposerCommand = "compact" | "new" | "model";

export interface ComposerProps {
  /** The chat's current model; null when there is none to answer. */
  model: ModelEntry | null;
  /** An answer is streaming in this chat. */
  busy: boolean;
  /** Sends a question; a rejection leaves the text and files in the box and shows the error. */
  onSend: (text: string, attachments: DraftAttachment[], toggles: RunToggles) => Promise<void>;
  /** A built-in slash command with its argument text. */
  onCommand: (action: ComposerCommand, arg: string) => void;
  /** The chat's earlier questions, oldest first. */
  history: readonly string[];
  onStop: () => void;
  /** Opens the model settings. */
  onConnect: () => void;
  autoFocus?: boolean;
  /** The large composer of the start screen. */
  hero?: boolean;
  /** The project folder of the chat (a local path or a remote address); undefined for none. */
  folder?: string;
  onFolder?: (folder: string) => void;
  /** Asks for a server or container folder (the remote-folder dialog); absent hides that choice of the folder menu. */
  pickRemoteFolder?: () => Promise<string | null>;
  /** Context tokens in use. */
  contextTokens: number;
  /** Whose draft the box holds: a chat id, or the key of a new chat. */
  draftKey: string;
  kind: ModelKind;
  kinds: readonly ModelKind[];
  onKind: (kind: ModelKind) => void;
  /** The model-picker pill, drawn in the composer's bar. */
  picker?: ReactNode;
  costHistory?: CostHistory | null;
}

/** What the owner may do with a composer it holds a ref to. */
export interface ComposerHandle {
  /** Attaches files by path (a drop, the file viewer's "Добавить в чат"). */
  addPaths: (paths: readonly string[]) => void;
  focus: () => void;
  /** Replaces the text and focuses the box. */
  setText: (text: string) => void;
  /** Inserts a text at the cursor, on a line of its own. */
  insertText: (text: string) => void;
  openAttachMenu: () => void;
  takeScreenshot: () => void;
}
