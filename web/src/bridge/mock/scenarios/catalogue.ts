import type { Scenario } from "../mock_bridge";

// A signed-in user with the service's model list and two providers of their own: one with a key,
// one local without a key. Enough for the model picker's sources, groups, prices and abilities.

export const CATALOGUE_USER = {
  id: "u-1001",
  name: "Анна",
  login: "anna",
  avatar: null,
  balance: 412.5,
  billing_free: false,
};

const tokens = (inp: number, out: number, extra: Record<string, unknown> = {}) => ({ unit: "tokens", in: inp, out, ...extra });

export const CATALOGUE_MODELS = [
  {
    id: "qwen3.8-max",
    label: "Qwen 3.8 Max",
    vendor: "Qwen",
    kind: "chat",
    state: "ok",
    caps: { vision: true, reasoning: true, think: "toggle", docs: true },
    price: tokens(30, 120, { out_think: 180, cached: 6, tiers: [{ upto: 128000, in: 30, out: 120 }, { in: 60, out: 240 }] }),
    hint: "Флагман: сложные задачи, код и длинные документы.",
    tag: "рекомендуем",
    context: 262144,
  },
  {
    id: "qwen3.8-flash",
    label: "Qwen 3.8 Flash",
    vendor: "Qwen",
    kind: "chat",
    state: "ok",
    caps: { vision: true, reasoning: true, think: "toggle" },
    price: tokens(3, 12),
    hint: "Быстрая и дешёвая для повседневных вопросов.",
    tag: "быстрая",
    context: 131072,
  },
  {
    id: "qwen3.5-omni-plus",
    label: "Qwen 3.5 Omni Plus",
    vendor: "Qwen",
    kind: "chat",
    state: "ok",
    caps: { vision: true, video: true, audio_in: true, audio_out: true },
    price: tokens(8, 32, { audio_in: 40, audio_out: 80 }),
    hint: "Слышит и отвечает голосом.",
    context: 65536,
  },
  {
    id: "deepseek-v4.1-flash",
    label: "DeepSeek V4.1 Flash",
    vendor: "DeepSeek",
    kind: "chat",
    state: "ok",
    caps: { reasoning: true, think_off: true },
    price: tokens(2, 8, { cached: 0.5 }),
    hint: "Недорогая модель для кода.",
    context: 131072,
  },
  {
    id: "deepseek-v4-pro",
    label: "DeepSeek V4 Pro",
    vendor: "DeepSeek",
    kind: "chat",
    state: "ok",
    caps: { reasoning: true },
    price: tokens(20, 80),
    hint: "Всегда рассуждает перед ответом.",
    context: 131072,
  },
  {
    id: "kimi-k3.1-pro",
    label: "Kimi K3.1 Pro",
    vendor: "Moonshot",
    kind: "chat",
    state: "ok",
    caps: { vision: true, docs: true },
    price: tokens(25, 100),
    hint: "Длинный контекст и работа с файлами.",
    context: 262144,
  },
  {
    id: "kimi-k3",
    label: "Kimi K3",
    vendor: "Moonshot",
    kind: "chat",
    state: "unknown",
    caps: {},
    price: tokens(10, 40),
    context: 131072,
  },
  {
    id: "glm-5.3",
    label: "GLM 5.3",
    vendor: "Zhipu",
    kind: "chat",
    state: "ok",
    caps: { reasoning: true, think: "toggle", translate: true },
    price: tokens(12, 48),
    context: 200000,
  },
  {
    id: "MiniMax-M2.5",
    label: "MiniMax M2.5",
    vendor: "MiniMax",
    kind: "chat",
    state: "ok",
    caps: {},
    price: { unit: "tokens" },
    hint: "Бесплатно на время проверки.",
    context: 8192,
  },
  {
    id: "mistral-next",
    label: "Mistral Next",
    kind: "chat",
    state: "ok",
    caps: {},
    price: null,
    hint: "Скоро в продаже.",
  },
  {
    id: "legacy-chat",
    label: "Старая модель",
    vendor: "Qwen",
    kind: "chat",
    state: "disabled",
    caps: {},
    price: tokens(1, 1),
  },
  {
    id: "wan-image-3",
    label: "Wan Image 3",
    vendor: "Qwen",
    kind: "image",
    state: "ok",
    caps: {},
    price: { unit: "image", per_unit: 4 },
    hint: "Картинки по описанию.",
  },
  {
    id: "wan-video-3",
    label: "Wan Video 3",
    vendor: "Qwen",
    kind: "video",
    state: "ok",
    caps: {},
    price: { unit: "second", variants: { "720P": 9, "1080P": 18 } },
    hint: "Видео до десяти секунд.",
  },
  {
    id: "cosy-voice",
    label: "CosyVoice",
    vendor: "Qwen",
    kind: "tts",
    state: "ok",
    price: { unit: "10k_chars", per_unit: 5 },
  },
];

export const CATALOGUE_PROVIDERS = [
  {
    id: "p-anthropic",
    template: "anthropic",
    name: "Anthropic",
    format: "anthropic",
    baseUrl: "https://api.anthropic.com",
    enabled: true,
    hasKey: true,
    models: [
      { id: "claude-sonnet-5", name: "Claude Sonnet 5", vision: true, reasoning: true },
      { id: "claude-haiku-5", name: null, vision: true, reasoning: false },
    ],
  },
  {
    id: "p-local",
    template: null,
    name: "LM Studio",
    format: "openai",
    baseUrl: "http://127.0.0.1:1234/v1",
    enabled: true,
    hasKey: false,
    models: [{ id: "deepseek-r1-distill", name: "DeepSeek R1 Distill", vision: false, reasoning: true }],
  },
];

function siteAnswer(args: { method: string; path: string }): unknown {
  if (args.method === "GET" && args.path === "/api/auth/me") {
    return { status: 200, data: { user: CATALOGUE_USER, code: { name: "Старт", expires_at: 1_900_000_000 } } };
  }
  if (args.method === "GET" && args.path === "/api/models") return { status: 200, data: { models: CATALOGUE_MODELS } };
  return { status: 404, data: { error: "не найдено" } };
}

export const catalogueScenario: Scenario = {
  auth_status: { value: { signedIn: true, user: CATALOGUE_USER, offline: false } },
  providers_list: { value: CATALOGUE_PROVIDERS },
  api: siteAnswer,
  open_site: { value: null },
};
