import type { Scenario } from "../mock_bridge";

// The user's own providers, kept for the page's life: one cloud provider with a stored key and
// one switched-off local server. `provider_models` answers 20 models in shuffled order. A test
// lays `{ error }` answers over any command to see it fail.

export const PROVIDER_MODEL_IDS = Array.from({ length: 20 }, (_, i) => `model-${String(((i * 7) % 20) + 1).padStart(2, "0")}`);

interface StoredProvider {
  id: string;
  template: string | null;
  name: string;
  format: string;
  baseUrl: string;
  enabled: boolean;
  models: { id: string; name?: string | null }[];
  keyUrl: string | null;
  hasKey: boolean;
  keyHint: string;
}

const initial = (): StoredProvider[] => [
  {
    id: "p-openai",
    template: "openai",
    name: "OpenAI",
    format: "openai",
    baseUrl: "https://api.openai.com/v1",
    enabled: true,
    models: [{ id: "gpt-4.1" }, { id: "gpt-4.1-mini" }],
    keyUrl: "https://platform.openai.com/api-keys",
    hasKey: true,
    keyHint: "…7890",
  },
  {
    id: "p-local",
    template: null,
    name: "Локальный",
    format: "openai",
    baseUrl: "http://127.0.0.1:8080/v1",
    enabled: false,
    models: [{ id: "qwen-local" }],
    keyUrl: null,
    hasKey: false,
    keyHint: "",
  },
];

let providers = initial();
let next = 1;

export const providersHooks = {
  list: () => providers.map((p) => ({ ...p })),
  reset: () => {
    providers = initial();
  },
};

export const providersScenario: Scenario = {
  providers_list: () => providers.map((p) => ({ ...p, models: p.models.map((m) => ({ ...m })) })),
  provider_save: (args: { provider: Partial<StoredProvider>; apiKey: string | null }) => {
    const given = args.provider ?? {};
    const id = given.id || `p-new-${next++}`;
    const old = providers.find((p) => p.id === id);
    const key = typeof args.apiKey === "string" && args.apiKey !== "" ? args.apiKey : null;
    const saved: StoredProvider = {
      id,
      template: given.template ?? null,
      name: given.name ?? "",
      format: given.format ?? "openai",
      baseUrl: given.baseUrl ?? "",
      enabled: given.enabled !== false,
      models: (given.models ?? []).map((m) => ({ id: m.id, name: m.name ?? null })),
      keyUrl: given.keyUrl ?? null,
      hasKey: key !== null || old?.hasKey === true,
      keyHint: key !== null ? `…${key.slice(-4)}` : (old?.keyHint ?? ""),
    };
    providers = old ? providers.map((p) => (p.id === id ? saved : p)) : [...providers, saved];
    return { ...saved };
  },
  provider_delete: (args: { id: string }) => {
    providers = providers.filter((p) => p.id !== args.id);
    return null;
  },
  provider_models: () => PROVIDER_MODEL_IDS.map((id) => ({ id, name: id === "model-01" ? "Первая модель" : id, vision: false, reasoning: false })),
  open_external: { value: null },
};
