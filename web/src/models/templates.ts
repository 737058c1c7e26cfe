// The providers the program offers ready-made: their name, wire format, base address, the page
// where the user creates a key, and the mark a provider shows. Constant data; a stored provider
// keeps only the template's id.

export type WireFormat = "openai" | "anthropic";

export interface ProviderTemplate {
  id: string;
  name: string;
  format: WireFormat;
  baseUrl: string;
  /** Where the user creates an API key; null for a local server, which needs none. */
  keyUrl: string | null;
  local: boolean;
  note: string | null;
  /** The provider's mark: a short monogram on its colour. */
  logo: { mark: string; color: string };
}

const LOCAL_NOTE = "модели на этом компьютере";

export const PROVIDER_TEMPLATES: readonly ProviderTemplate[] = [
  {
    id: "openai",
    name: "OpenAI",
    format: "openai",
    baseUrl: "https://api.openai.com/v1",
    keyUrl: "https://platform.openai.com/api-keys",
    local: false,
    note: null,
    logo: { mark: "O", color: "#10a37f" },
  },
  {
    id: "anthropic",
    name: "Anthropic",
    format: "anthropic",
    baseUrl: "https://api.anthropic.com",
    keyUrl: "https://console.anthropic.com/settings/keys",
    local: false,
    note: null,
    logo: { mark: "A", color: "#d97757" },
  },
  {
    id: "gemini",
    name: "Google Gemini",
    format: "openai",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai",
    keyUrl: "https://aistudio.google.com/app/apikey",
    local: false,
    note: null,
    logo: { mark: "G", color: "#4285f4" },
  },
  {
    id: "xai",
    name: "xAI (Grok)",
    format: "openai",
    baseUrl: "https://api.x.ai/v1",
    keyUrl: "https://console.x.ai",
    local: false,
    note: null,
    logo: { mark: "x", color: "#111111" },
  },
  {
    id: "openrouter",
    name: "OpenRouter",
    format: "openai",
    baseUrl: "https://openrouter.ai/api/v1",
    keyUrl: "https://openrouter.ai/keys",
    local: false,
    note: "сотни моделей по одному ключу",
    logo: { mark: "OR", color: "#6467f2" },
  },
  {
    id: "deepseek",
    name: "DeepSeek",
    format: "openai",
    baseUrl: "https://api.deepseek.com/v1",
    keyUrl: "https://platform.deepseek.com/api_keys",
    local: false,
    note: null,
    logo: { mark: "D", color: "#4d6bfe" },
  },
  {
    id: "moonshot",
    name: "Kimi (Moonshot)",
    format: "openai",
    baseUrl: "https://api.moonshot.ai/v1",
    keyUrl: "https://platform.moonshot.ai/console/api-keys",
    local: false,
    note: null,
    logo: { mark: "K", color: "#1a1a2e" },
  },
  {
    id: "zai",
    name: "Z.ai (GLM)",
    format: "openai",
    baseUrl: "https://api.z.ai/api/paas/v4",
    keyUrl: "https://z.ai/manage-apikey/apikey-list",
    local: false,
    note: null,
    logo: { mark: "Z", color: "#2d5bff" },
  },
  {
    id: "minimax",
    name: "MiniMax",
    format: "anthropic",
    baseUrl: "https://api.minimax.io/anthropic",
    keyUrl: "https://platform.minimax.io",
    local: false,
    note: null,
    logo: { mark: "M", color: "#e73562" },
  },
  {
    id: "mistral",
    name: "Mistral",
    format: "openai",
    baseUrl: "https://api.mistral.ai/v1",
    keyUrl: "https://console.mistral.ai/api-keys",
    local: false,
    note: null,
    logo: { mark: "M", color: "#fa520f" },
  },
  {
    id: "groq",
    name: "Groq",
    format: "openai",
    baseUrl: "https://api.groq.com/openai/v1",
    keyUrl: "https://console.groq.com/keys",
    local: false,
    note: null,
    logo: { mark: "g", color: "#f55036" },
  },
  {
    id: "ollama",
    name: "Ollama",
    format: "openai",
    baseUrl: "http://localhost:11434/v1",
    keyUrl: null,
    local: true,
    note: LOCAL_NOTE,
    logo: { mark: "Ol", color: "#3a3a3a" },
  },
  {
    id: "lmstudio",
    name: "LM Studio",
    format: "openai",
    baseUrl: "http://localhost:1234/v1",
    keyUrl: null,
    local: true,
    note: LOCAL_NOTE,
    logo: { mark: "LM", color: "#5a4fcf" },
  },
];

/** What the lookups read of a stored provider. */
export interface ProviderAddress {
  name?: string | null;
  template?: string | null;
  baseUrl?: string | null;
}

function parsedAddress(text: string | null | undefined): URL | null {
  if (!text) return null;
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function templateById(id: string | null | undefined): ProviderTemplate | null {
  return PROVIDER_TEMPLATES.find((t) => t.id === id) ?? null;
}

/**
 * A stored provider's template: its `template` when that is a known id, else the template whose
 * base address has the same host (the URL parser lower-cases hosts), else none.
 */
export function templateOf(provider: ProviderAddress): ProviderTemplate | null {
  const byId = templateById(provider.template);
  if (byId) return byId;
  const host = parsedAddress(provider.baseUrl)?.hostname;
  if (!host) return null;
  return PROVIDER_TEMPLATES.find((t) => parsedAddress(t.baseUrl)?.hostname === host) ?? null;
}

/**
 * A local provider needs no key: its template is local, or its address is plain HTTP to this
 * computer. The address is parsed, so "http://localhost.example.com" is not local.
 */
export function isLocalProvider(provider: ProviderAddress): boolean {
  if (templateOf(provider)?.local) return true;
  const url = parsedAddress(provider.baseUrl);
  return url !== null && url.protocol === "http:" && (url.hostname === "localhost" || url.hostname === "127.0.0.1");
}

/** The mark a provider shows: its template's, else the first letter of its name, upper-cased. */
export function providerMark(provider: ProviderAddress): { mark: string; color: string | null } {
  const template = templateOf(provider);
  if (template) return template.logo;
  const first = [...(provider.name ?? "").trim()][0] ?? "?";
  return { mark: first.toLocaleUpperCase("ru-RU"), color: null };
}
