import type { ProviderModelsRequest } from "../../lib/api";
import type { ProviderModel } from "../../models/catalogue";
import { isLocalProvider, templateById, type ProviderTemplate, type WireFormat } from "../../models/templates";

// The provider editor's rules without the screen: the working copy, what a model-list load asks
// for, which loaded models start chosen, the checks before saving, and a provider's status.

export interface ProviderRecord {
  id: string;
  template: string | null;
  name: string;
  format: WireFormat;
  baseUrl: string;
  enabled: boolean;
  models: ProviderModel[];
  keyUrl: string | null;
  hasKey?: boolean;
  keyHint?: string;
}

export type FormProvider = Omit<ProviderRecord, "hasKey" | "keyHint">;

export const FORMAT_LABELS: Record<WireFormat, string> = {
  openai: "OpenAI Chat Completions (/chat/completions)",
  anthropic: "Anthropic Messages (/v1/messages)",
};

export const PRESELECT = 8;

export const emptyForm = (): FormProvider => ({
  id: "",
  template: null,
  name: "",
  format: "openai",
  baseUrl: "",
  enabled: true,
  models: [],
  keyUrl: null,
});

export const formFromTemplate = (t: ProviderTemplate): FormProvider => ({
  id: "",
  template: t.id,
  name: t.name,
  format: t.format,
  baseUrl: t.baseUrl,
  enabled: true,
  models: [],
  keyUrl: t.keyUrl,
});

const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

/** A provider of `providers_list` read defensively: anything missing takes a neutral value. */
export function readProvider(raw: unknown): ProviderRecord | null {
  if (!isRecord(raw) || typeof raw.id !== "string") return null;
  const models = Array.isArray(raw.models)
    ? raw.models.filter((m): m is ProviderModel => isRecord(m) && typeof m.id === "string").map((m) => ({ ...m }))
    : [];
  return {
    id: raw.id,
    template: typeof raw.template === "string" ? raw.template : null,
    name: typeof raw.name === "string" ? raw.name : "",
    format: raw.format === "anthropic" ? "anthropic" : "openai",
    baseUrl: typeof raw.baseUrl === "string" ? raw.baseUrl : "",
    enabled: raw.enabled === true,
    models,
    keyUrl: typeof raw.keyUrl === "string" ? raw.keyUrl : null,
    hasKey: raw.hasKey === true,
    keyHint: typeof raw.keyHint === "string" ? raw.keyHint : "",
  };
}

export const formOf = (p: ProviderRecord): FormProvider => ({
  id: p.id,
  template: p.template,
  name: p.name,
  format: p.format,
  baseUrl: p.baseUrl,
  enabled: p.enabled,
  models: p.models.map((m) => ({ ...m })),
  keyUrl: p.keyUrl,
});

/**
 * The model-list request: the stored provider's id alone when nothing that reaches the provider
 * changed (the back end then uses the stored key), else the typed address, format and key.
 */
export function modelsRequest(form: FormProvider, original: ProviderRecord | null, typedKey: string): ProviderModelsRequest {
  const key = typedKey.trim();
  if (original && original.id && !key && form.baseUrl.trim() === original.baseUrl.trim() && form.format === original.format) {
    return { id: original.id };
  }
  return { id: null, format: form.format, baseUrl: form.baseUrl.trim(), apiKey: key || null };
}

/** The loaded list sorted by id, and the choice: the first eight when none was chosen, else the old one. */
export function afterLoad(loaded: readonly ProviderModel[], chosen: readonly ProviderModel[]): { list: ProviderModel[]; chosen: ProviderModel[] } {
  const list = [...loaded].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return { list, chosen: chosen.length === 0 ? list.slice(0, PRESELECT) : [...chosen] };
}

/** The first failing check before saving, in order; null when the provider may be saved. */
export function providerProblem(form: FormProvider): string | null {
  if (!form.name.trim()) return "Укажите название";
  const url = form.baseUrl.trim();
  if (!url.startsWith("https://") && !url.startsWith("http://")) return "Адрес должен начинаться с https:// или http://";
  if (form.models.length === 0) return "Добавьте хотя бы одну модель — загрузите список или впишите вручную";
  return null;
}

export type StatusTone = "off" | "warn" | "ok";

export function providerStatus(p: Pick<ProviderRecord, "enabled" | "hasKey" | "models" | "template" | "baseUrl" | "name">): { label: string; tone: StatusTone } {
  if (!p.enabled) return { label: "Выключен", tone: "off" };
  if (!p.hasKey && !isLocalProvider(p)) return { label: "Нужен ключ", tone: "warn" };
  if (p.models.length > 0) return { label: "Готов", tone: "ok" };
  return { label: "Нет моделей", tone: "warn" };
}

/** The address without its scheme, as a provider row shows it. */
export const bareAddress = (url: string) => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");

export const knownTemplate = (form: Pick<FormProvider, "template">) => templateById(form.template);
