import { useCallback, useEffect, useMemo, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useAuth } from "../lib/auth";
import { modelsQuery, providersQuery } from "../lib/query";
import { getSettings, patchSettings, useSettings } from "../lib/settings";
import { readString, STORAGE_KEYS, writeString } from "../lib/storage";
import {
  buildCatalogue,
  kindsOffered,
  modelLabel,
  rememberedKey,
  resolveEntry,
  settingKey,
  type Catalogue,
  type ModelEntry,
  type ModelKind,
  type ServiceModel,
} from "./catalogue";

// The merged catalogue as a screen sees it, and a chat's model choice over it: which entry a chat
// shows, which kinds of work it can switch to, and where a choice is remembered.

export interface CatalogueView extends Catalogue {
  /** Chat entries followed by picture and video entries. */
  all: ModelEntry[];
  /** The service's model list as it came, empty while signed out or when it failed. */
  raw: ServiceModel[];
  loading: boolean;
  byKey: (key: string) => ModelEntry | null;
}

/** The catalogue from the service list (signed in only, kept 10 minutes) and the provider list. */
export function useCatalogue(): CatalogueView {
  const auth = useAuth();
  const service = useQuery(modelsQuery(auth.signedIn));
  const providers = useQuery(providersQuery());
  const serviceAnswer = auth.signedIn ? (service.data ?? null) : null;
  const catalogue = useMemo(() => buildCatalogue(serviceAnswer, providers.data ?? []), [serviceAnswer, providers.data]);
  const loading = !auth.ready || providers.isPending || (auth.signedIn && service.isPending);
  return useMemo(() => {
    const all = [...catalogue.entries, ...catalogue.media];
    const models = (serviceAnswer as { models?: unknown } | null)?.models;
    const raw = Array.isArray(models) ? (models as ServiceModel[]) : [];
    return { ...catalogue, all, raw, loading, byKey: (key: string) => all.find((e) => e.key === key) ?? null };
  }, [catalogue, serviceAnswer, loading]);
}

export const entryKind = (entry: ModelEntry | null): ModelKind =>
  entry?.kind === "image" || entry?.kind === "video" ? entry.kind : "chat";

/**
 * Remembers a chosen model where new chats and restarts find it: a chat model in the setting
 * `model`, a picture or video model in local storage under its kind.
 */
export function rememberChoice(entry: ModelEntry): void {
  if (entry.kind === "image" || entry.kind === "video") writeString(STORAGE_KEYS.model(entry.kind), entry.key);
  else patchSettings({ model: entry.key });
}

/**
 * The model a switch to `kind` lands on: the one last chosen for that kind, resolved among the
 * chat entries for chats; for pictures and videos the stored one, else the first of that kind.
 */
export function kindCandidate(catalogue: Catalogue, kind: ModelKind): ModelEntry | null {
  if (kind === "chat") {
    const key = settingKey(getSettings().model);
    return resolveEntry({ entries: catalogue.entries, media: [] }, key);
  }
  const stored = readString(STORAGE_KEYS.model(kind));
  const ofKind = catalogue.media.filter((e) => e.kind === kind);
  return ofKind.find((e) => e.key === stored) ?? ofKind[0] ?? null;
}

export interface ChatModelRef {
  id: string;
  providerId?: string | null;
  model?: string | null;
}

export interface ModelChoice {
  catalogue: CatalogueView;
  model: ModelEntry | null;
  kind: ModelKind;
  /** The entries the picker offers for the current kind. */
  models: ModelEntry[];
  kinds: ModelKind[];
  noModels: boolean;
  catalogLoading: boolean;
  chooseModel: (entry: ModelEntry) => void;
  chooseKind: (kind: ModelKind) => void;
  modelLabel: (id: string) => string;
  modelOf: (id: string) => ServiceModel | null;
}

/**
 * A chat's model. `chat` is the loaded chat (null before it exists); `saveChatModel` stores a new
 * choice in it, and its failure is ignored: the choice still holds on this page.
 */
export function useModelChoice(
  chat: ChatModelRef | null,
  saveChatModel?: (source: string, id: string) => Promise<unknown> | void,
): ModelChoice {
  const catalogue = useCatalogue();
  const settings = useSettings();
  const initial = rememberedKey(chat, settings.model);
  const [chosen, setChosen] = useState<{ chatId: string | null; key: string } | null>(null);

  // Another chat starts from its own stored model again.
  const chatId = chat?.id ?? null;
  useEffect(() => setChosen((c) => (c && c.chatId !== chatId ? null : c)), [chatId]);
  const key = chosen && chosen.chatId === chatId ? chosen.key : initial;

  const model = resolveEntry(catalogue, key);
  const kind = entryKind(model);
  const models = kind === "chat" ? catalogue.entries : catalogue.media.filter((e) => e.kind === kind);

  const chooseModel = useCallback(
    (entry: ModelEntry) => {
      setChosen({ chatId, key: entry.key });
      rememberChoice(entry);
      if (chatId && saveChatModel) {
        try {
          Promise.resolve(saveChatModel(entry.source, entry.id)).catch(() => {});
        } catch {
          // The choice stands for this page even when the chat could not take it.
        }
      }
    },
    [chatId, saveChatModel],
  );

  const chooseKind = useCallback(
    (next: ModelKind) => {
      if (next === kind) return;
      const candidate = kindCandidate(catalogue, next);
      if (candidate) chooseModel(candidate);
    },
    [kind, catalogue, chooseModel],
  );

  return {
    catalogue,
    model,
    kind,
    models,
    kinds: kindsOffered(catalogue),
    noModels: !catalogue.loading && catalogue.entries.length === 0 && catalogue.media.length === 0,
    catalogLoading: catalogue.loading,
    chooseModel,
    chooseKind,
    modelLabel: (id: string) => modelLabel(catalogue, id),
    modelOf: (id: string) => catalogue.raw.find((m) => m.id === id) ?? null,
  };
}

/** Adds the key to the favourites, or removes it when it is there. */
export function toggleFavorite(key: string): void {
  const favorites = getSettings().favorites;
  patchSettings({ favorites: favorites.includes(key) ? favorites.filter((k) => k !== key) : [...favorites, key] });
}
