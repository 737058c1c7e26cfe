import { describe, expect, it } from "vitest";
import {
  billingApplies,
  buildCatalogue,
  contextWindow,
  kindsOffered,
  modelLabel,
  priceText,
  rememberedKey,
  resolveEntry,
  serviceAbilities,
  settingKey,
  shortPriceText,
  type Price,
} from "../../src/models/catalogue";

const service = (id: string, extra: Record<string, unknown> = {}) => ({ id, label: id.toUpperCase(), kind: "chat", state: "ok", ...extra });
const provider = (extra: Record<string, unknown>) => ({
  id: "p1",
  name: "Мой сервер",
  format: "openai",
  baseUrl: "http://127.0.0.1:1234/v1",
  enabled: true,
  hasKey: false,
  models: [{ id: "m1" }, { id: "m2", name: "Второй" }],
  ...extra,
});

describe("model catalogue", () => {
  it("takes service models by kind and state and usable providers' models", () => {
    const answer = {
      models: [
        service("qwen3.8-max", { context: 256_000 }),
        service("pic", { kind: "image" }),
        service("clip", { kind: "video", state: "unknown" }),
        service("gone", { state: "disabled" }),
        service("odd", { kind: "embedding" }),
        "not a model",
      ],
    };
    const catalogue = buildCatalogue(answer, [provider({}), provider({ id: "p2", enabled: false })]);
    expect(catalogue.entries.map((e) => e.key)).toEqual(["kavra:qwen3.8-max", "p1:m1", "p1:m2"]);
    expect(catalogue.media.map((e) => e.key)).toEqual(["kavra:pic", "kavra:clip"]);
    expect(catalogue.entries[2]).toMatchObject({ label: "Второй", sourceName: "Мой сервер", webSearch: false });
    expect(catalogue.entries[0]).toMatchObject({ sourceName: "Кавра", webSearch: true, context: 256_000 });
    expect(kindsOffered(catalogue)).toEqual(["chat", "image", "video"]);
  });

  it("decides which providers are usable", () => {
    const rows = [
      { name: "local without a key", p: provider({}), count: 2 },
      { name: "disabled", p: provider({ enabled: false }), count: 0 },
      { name: "a host that only begins with localhost", p: provider({ baseUrl: "http://localhost.example.com/v1" }), count: 0 },
      { name: "cloud with a key", p: provider({ baseUrl: "https://api.example.com/v1", hasKey: true }), count: 2 },
      { name: "models null", p: provider({ models: null }), count: 0 },
    ];
    for (const row of rows) expect(buildCatalogue(null, [row.p]).entries.length, row.name).toBe(row.count);
  });

  it("reads logos and reasoning abilities", () => {
    const catalogue = buildCatalogue(
      {
        models: [
          service("a", { caps: { reasoning: true, think_off: true } }),
          service("b", { caps: { reasoning: true } }),
          service("c", { caps: { think: "toggle" } }),
        ],
      },
      [
        provider({ id: "anth", format: "anthropic", models: [{ id: "x", reasoning: true }], hasKey: true, baseUrl: "https://api.anthropic.com" }),
        provider({ id: "oai", template: null, baseUrl: "https://API.DEEPSEEK.COM/v1", hasKey: true, models: [{ id: "x", reasoning: true }] }),
      ],
    );
    const by = (key: string) => catalogue.entries.find((e) => e.key === key)!;
    expect([by("kavra:a").thinkToggle, by("kavra:a").alwaysThinks]).toEqual([true, false]);
    expect([by("kavra:b").thinkToggle, by("kavra:b").alwaysThinks]).toEqual([false, true]);
    expect(by("kavra:c").thinkToggle).toBe(true);
    expect(by("anth:x").thinkToggle).toBe(true);
    expect(by("oai:x")).toMatchObject({ thinkToggle: false, logo: "deepseek" });
  });

  it("leaves out malformed answers while the other part works", () => {
    expect(buildCatalogue({ models: "x" }, [provider({})]).entries.length).toBe(2);
    expect(buildCatalogue({ models: [service("a")] }, "x").entries.length).toBe(1);
    expect(buildCatalogue(null, null)).toEqual({ entries: [], media: [] });
  });

  it("resolves a chat's model", () => {
    expect(settingKey("deepseek-v4-pro")).toBe("kavra:deepseek-v4-pro");
    expect(settingKey("")).toBe("kavra:qwen3.8-max");
    expect(settingKey("p1:m1")).toBe("p1:m1");
    expect(rememberedKey({ providerId: "p1", model: "m2" }, "x")).toBe("p1:m2");
    expect(rememberedKey(null, "x")).toBe("kavra:x");
    const catalogue = buildCatalogue({ models: [service("first"), service("qwen3.8-max"), service("pic", { kind: "image" })] }, []);
    expect(resolveEntry(catalogue, "kavra:pic")?.kind).toBe("image");
    // A model that left the catalogue shows the default; then the first entry.
    expect(resolveEntry(catalogue, "p9:gone")?.key).toBe("kavra:qwen3.8-max");
    expect(resolveEntry({ entries: catalogue.entries.slice(0, 1), media: [] }, "p9:gone")?.key).toBe("kavra:first");
    expect(modelLabel(catalogue, "first")).toBe("FIRST");
    expect(modelLabel(catalogue, "unknown-id")).toBe("unknown-id");
  });

  it("sizes the context window", () => {
    const rows: [number | null, string, number][] = [
      [8_000, "model", 128_000],
      [200_000, "model", 200_000],
      [200_000, "economy", 128_000],
      [null, "model", 128_000],
    ];
    for (const [context, mode, expected] of rows) expect(contextWindow({ context }, mode)).toBe(expected);
  });
});

describe("prices and abilities", () => {
  it("writes long and short price texts", () => {
    const rows: { name: string; price: Price | null; long: string; short: string }[] = [
      {
        name: "tokens with tiers",
        price: { unit: "tokens", in: 30, out: 120, tiers: [{ upto: 1, in: 30 }, { in: 60 }] },
        long: "вход 30 ₽ · выход 120 ₽ за 1 млн токенов · длинный запрос дороже",
        short: "30 / 120 ₽",
      },
      {
        name: "video variants",
        price: { unit: "second", variants: { "720P": 9, "1080P": 18 } },
        long: "9 ₽–18 ₽ за секунду видео (зависит от разрешения)",
        short: "от 9 ₽/с",
      },
      { name: "no price", price: null, long: "Цена не задана — модель пока недоступна", short: "нет цены" },
      { name: "free", price: { unit: "tokens", tiers: [{ upto: 5 }] }, long: "бесплатно", short: "бесплатно" },
      { name: "picture", price: { unit: "image", per_unit: 4.5 }, long: "4,50 ₽ за картинку", short: "4,50 ₽/шт" },
      {
        name: "input only, cached, thinking",
        price: { unit: "tokens", in: 0.123, out_think: 10, cached: 1 },
        long: "вход 0,12 ₽ · с рассуждениями 10 ₽ за 1 млн токенов · из кэша 1 ₽",
        short: "0,12 ₽",
      },
    ];
    for (const row of rows) {
      expect(priceText(row.price), row.name).toBe(row.long);
      expect(shortPriceText(row.price), row.name).toBe(row.short);
    }
  });

  it("lists abilities and applies the billing check", () => {
    expect(serviceAbilities({ vision: true, think: "toggle", docs: true }).map((a) => a.short)).toEqual([
      "картинки",
      "рассуждения",
      "документы",
    ]);
    expect(serviceAbilities({ reasoning: true })[0].word).toBe("рассуждает");
    expect(serviceAbilities({}).map((a) => a.word)).toEqual(["чат"]);
    expect(billingApplies({ role: "user" })).toBe(true);
    expect(billingApplies({ role: "admin" })).toBe(false);
    expect(billingApplies({ role: "user", billing_free: true })).toBe(false);
    expect(billingApplies(null)).toBe(false);
  });
});
