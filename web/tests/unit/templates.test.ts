import { describe, expect, it } from "vitest";
import {
  PROVIDER_TEMPLATES,
  isLocalProvider,
  providerMark,
  templateOf,
} from "../../src/models/templates";
import { codePointLength, cutCodePoints } from "../../src/lib/text";
import { limitDrafts } from "../../src/lib/storage";

describe("provider templates", () => {
  it("holds the thirteen templates in their order, locals without a key page", () => {
    expect(PROVIDER_TEMPLATES.map((t) => t.id)).toEqual([
      "openai", "anthropic", "gemini", "xai", "openrouter", "deepseek", "moonshot", "zai", "minimax",
      "mistral", "groq", "ollama", "lmstudio",
    ]);
    for (const t of PROVIDER_TEMPLATES) {
      const url = new URL(t.baseUrl);
      expect(url.protocol, t.id).toBe(t.local ? "http:" : "https:");
      expect(t.keyUrl === null, t.id).toBe(t.local);
    }
    expect(PROVIDER_TEMPLATES.find((t) => t.id === "minimax")).toMatchObject({
      format: "anthropic",
      baseUrl: "https://api.minimax.io/anthropic",
    });
  });

  it("finds a provider's template by id, then by host in any letter case", () => {
    const rows: { name: string; provider: { template?: string | null; baseUrl?: string | null }; id: string | null }[] = [
      { name: "known id", provider: { template: "groq", baseUrl: "https://example.com/v1" }, id: "groq" },
      { name: "host in other case", provider: { template: null, baseUrl: "https://API.DEEPSEEK.COM/v1" }, id: "deepseek" },
      { name: "unknown id, known host", provider: { template: "gone", baseUrl: "https://openrouter.ai/api/v1" }, id: "openrouter" },
      { name: "unknown host", provider: { template: null, baseUrl: "https://llm.example.com/v1" }, id: null },
      { name: "no address", provider: { template: null, baseUrl: null }, id: null },
      { name: "address that does not parse", provider: { baseUrl: "not a url" }, id: null },
    ];
    for (const row of rows) expect(templateOf(row.provider)?.id ?? null, row.name).toBe(row.id);
  });

  it("decides a local provider on the parsed address", () => {
    const rows: { name: string; provider: { template?: string | null; baseUrl?: string | null }; local: boolean }[] = [
      { name: "127.0.0.1 without a template", provider: { baseUrl: "http://127.0.0.1:1234/v1" }, local: true },
      { name: "localhost", provider: { baseUrl: "http://localhost:8080/v1" }, local: true },
      { name: "local template elsewhere", provider: { template: "ollama", baseUrl: "http://10.0.0.5:11434/v1" }, local: true },
      { name: "a host that begins with localhost", provider: { baseUrl: "http://localhost.example.com/v1" }, local: false },
      { name: "HTTPS to this computer", provider: { baseUrl: "https://127.0.0.1/v1" }, local: false },
      { name: "a cloud template", provider: { template: "openai", baseUrl: "http://127.0.0.1:1/v1" }, local: true },
      { name: "a cloud provider", provider: { baseUrl: "https://api.openai.com/v1" }, local: false },
    ];
    for (const row of rows) expect(isLocalProvider(row.provider), row.name).toBe(row.local);
  });

  it("shows the template's mark, else the first letter of the name", () => {
    expect(providerMark({ template: null, baseUrl: "https://API.DEEPSEEK.COM/v1" }).mark).toBe("D");
    expect(providerMark({ name: "ёлка", baseUrl: "https://x.example/v1" })).toEqual({ mark: "Ё", color: null });
    expect(providerMark({ name: "  ", baseUrl: null }).mark).toBe("?");
  });
});

describe("user-visible lengths", () => {
  it("count and cut code points, never halves of a pair", () => {
    expect(codePointLength("a😀б")).toBe(3);
    expect(cutCodePoints("😀😀😀", 2)).toBe("😀😀");
    expect(cutCodePoints("abc", 5)).toBe("abc");
    expect(cutCodePoints("a😀", 1)).toBe("a");
  });

  it("limitDrafts counts a draft's length in code points", () => {
    const now = Date.now();
    // 150,000 emoji: 300,000 UTF-16 units but 150,000 characters, under the 200,000 limit.
    const text = "😀".repeat(150_000);
    const long = "я".repeat(200_001);
    const kept = limitDrafts({ c1: { text, files: [], at: now }, c2: { text: long, files: [], at: now } }, now);
    expect(kept.c1.text).toBe(text);
    expect(kept.c2.text).toBe("");
  });
});
