import { describe, expect, it } from "vitest";
import { chatEstimate, contextView, fileTokens, questionTokens, shortTime } from "../../src/composer/estimate";
import { estimateText } from "../../src/messages/cost";
import { expandSlash, matchBuiltin } from "../../src/composer/slash";
import { nextSplit } from "../../src/composer/bar";
import { pastedTextName } from "../../src/composer/attachments";
import { mentionToken } from "../../src/composer/lookups";

// The composer's pure rules: the cost estimate, the context card, the bar's split and the texts of
// slash commands and mentions.

const PRICE = { unit: "tokens", in: 30, out: 120 };

describe("chat cost estimate", () => {
  it("counts a Cyrillic letter as a third of a token and anything else as a quarter", () => {
    expect(questionTokens("Привет, мир")).toBe(4);
    expect(questionTokens("")).toBe(0);
  });

  it.each([
    ["reasoning, no search", PRICE, true, false, "≈ 0,57 ₽"],
    ["reasoning and search", PRICE, true, true, "≈ 1,32 ₽"],
    ["reasoning and search with a cached price", { ...PRICE, cached: 3 }, true, true, "≈ 1,19 ₽"],
    ["no reasoning, no search", PRICE, false, false, "≈ 0,29 ₽"],
  ])("%s", (_, price, reasoning, search, label) => {
    expect(estimateText(chatEstimate(price, null, "Привет, мир", [], reasoning, search)!.total)).toBe(label);
  });

  it("a tier replaces the prices up to its limit; thinking output has its own price", () => {
    const tiered = { unit: "tokens", in: 1, out: 1, tiers: [{ upto: 1000, in: 1, out: 1 }, { upto: 1e9, in: 100, out: 0, out_think: 1000 }] };
    // u = 5,004 is above the first tier: input at 100, output (reasoning) at 1,000.
    expect(chatEstimate(tiered, null, "Привет, мир", [], true, false)!.total).toBeCloseTo((5004 * 100 + 3500 * 1000) / 1e6);
  });

  it("explains the counts, the files and the calls", () => {
    const e = chatEstimate(PRICE, { calls: 2.5, output: 800, context: 12_000, cached: 0.5 }, "а", [{ name: "a.pdf", mime: "", size: 4000 }], true, false)!;
    expect(e.explanation).toBe(
      "Примерно: разговор ≈ 12 тыс., вопрос ≈ 1, вложения ≈ 100, ответ ≈ 800 токенов · обращений к модели ≈ 2,5. Точная сумма — в расходе после ответа.",
    );
    expect(chatEstimate({ unit: "image", per_unit: 3 }, null, "x", [], false, false)).toBeNull();
  });

  it.each([
    [{ name: "a.png", mime: "image/*", size: 0 }, 1300],
    [{ name: "a.docx", mime: "", size: 1200 }, 100],
    [{ name: "a.txt", mime: "text/plain", size: 0 }, 500],
    [{ name: "big.txt", mime: "text/plain", size: 5_000_000 }, 200_000],
  ])("file %o counts %i tokens", (f, n) => expect(fileTokens(f)).toBe(n));
});

describe("context card and times", () => {
  it("speaks of the tokens left before compaction, and of the larger window", () => {
    const v = contextView(32_000, 128_000, 1_000_000);
    expect(v.note).toBe("До сжатия истории (отметка на полосе, 75%) — ещё ~64 000 токенов. Потом агент сам сожмёт её в резюме и продолжит.".replace(" 000", "\u00a0000"));
    expect(v.fullNote).toBe("Модель вмещает до 1 млн — в настройках («Агент» → «Окно контекста») можно работать со всем окном.");
  });

  it("a time today is hours and minutes, another day also the day and month", () => {
    const today = new Date(2026, 5, 1, 9, 5).getTime() / 1000;
    const later = new Date(2026, 5, 3, 18, 30).getTime() / 1000;
    expect(shortTime(today)).toBe("09:05");
    expect(shortTime(later)).toBe("03.06 18:30");
  });
});

describe("bar split", () => {
  it.each([
    [false, 100.5, 100, false],
    [false, 100.6, 100, true],
    [true, 84, 100, false],
    [true, 84.1, 100, true],
  ])("split %s, need %d, free %d → %s", (split, need, free, next) => expect(nextSplit(split, need, free)).toBe(next));
});

describe("slash texts", () => {
  const ext = { commands: [{ name: "cmd", body: "Проверь" }], skills: [{ name: "deploy" }] };
  it("arguments follow a body without placeholders after a blank line", () => {
    expect(expandSlash("/cmd x y", ext)).toBe("Проверь\n\nx y");
    expect(expandSlash("/cmd", ext)).toBe("Проверь");
    expect(expandSlash("/deploy", ext)).toBe("Используй навык «deploy».");
  });

  it("a built-in counts only when no command or skill takes the typed word or its name", () => {
    expect(matchBuiltin("/CLEAR", ext)?.builtin.name).toBe("new");
    expect(matchBuiltin("/clear", { commands: [{ name: "new" }], skills: [] })).toBeNull();
    expect(matchBuiltin("/plan  шаг за шагом ", ext)?.arg).toBe("шаг за шагом");
  });
});

describe("attachment names and mention tokens", () => {
  it("numbers pasted texts after the first", () => {
    const a = (name: string) => ({ key: name, name, mime: "", size: 0 });
    expect(pastedTextName([])).toBe("Вставленный текст.txt");
    expect(pastedTextName([a("Вставленный текст.txt"), a("x.png")])).toBe("Вставленный текст 2.txt");
  });

  it.each([
    ["смотри @src/ma", 14, { start: 7, query: "src/ma" }],
    ["mail@host", 9, null],
    ["@", 1, { start: 0, query: "" }],
    ["@a b", 4, null],
  ])("%j at %i", (text, caret, token) => expect(mentionToken(text, caret)).toEqual(token));
});
