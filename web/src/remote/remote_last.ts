import { readJson, STORAGE_KEYS, writeJson } from "../lib/storage";

// The last remote folder that checked out, offered again the next time the dialog opens.

export type RemoteKind = "ssh" | "docker" | "wsl";

export const REMOTE_KINDS: readonly RemoteKind[] = ["ssh", "docker", "wsl"];

export interface RemoteChoice {
  kind: RemoteKind;
  target: string;
  path: string;
}

export const DEFAULT_PATH = "~";

const isKind = (v: unknown): v is RemoteKind => typeof v === "string" && (REMOTE_KINDS as readonly string[]).includes(v);
const filled = (v: unknown): v is string => typeof v === "string" && v !== "";

/** What the dialog starts with: the remembered choice where it holds usable values, else the defaults. */
export function readRemoteLast(): RemoteChoice {
  const stored = readJson<unknown>(STORAGE_KEYS.remoteLast);
  const s = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return {
    kind: isKind(s.kind) ? s.kind : "ssh",
    target: filled(s.target) ? s.target : "",
    path: filled(s.path) ? s.path : DEFAULT_PATH,
  };
}

export function writeRemoteLast(choice: RemoteChoice): void {
  writeJson(STORAGE_KEYS.remoteLast, { kind: choice.kind, target: choice.target, path: choice.path });
}
