process.env.TZ = "Europe/Moscow";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { LocalChat } from "../../src/chat/types";
import { chatMarkdown, cutLong, exportName, fence } from "../../src/chatview/export";

const fixture = (name: string) => readFileSync(join(__dirname, "../fixtures/export", name), "utf8");
const label = (id: string) => (id === "qwen" ? "Qwen 3.8" : id);

describe("Markdown export", () => {
  it("writes every kind of block as the expected file, byte for byte", () => {
    const chat = JSON.parse(fixture("chat.json")) as LocalChat;
    const text = chatMarkdown(chat, label);
    expect(text).toBe(fixture("expected.md"));
    expect(text).toContain("**Команда** — Сборка — не получилось");
    expect(text).toContain("… (обрезано)");
    expect(text.endsWith("*Остановлено*\n")).toBe(true);
  });

  it("heads an untitled chat without a folder with «Чат» and the date alone", () => {
    const chat: LocalChat = { id: "c", title: " ", providerId: "", model: "", pinned: false, createdAt: 1780306200, updatedAt: 0, messages: [] };
    expect(chatMarkdown(chat, label)).toBe("# Чат\n\n*1 июня 2026 г. в 12:30*\n");
  });

  it.each([
    { name: "three backticks inside take a fence of four", text: "a\n```\nb", want: "````\na\n```\nb\n````" },
    { name: "trailing new lines are dropped", text: "a\n\n\n", want: "```\na\n```" },
    { name: "plain text takes three", text: "a", want: "```\na\n```" },
    { name: "four backticks inside take five, so the text cannot close the block", text: "````\nb", want: "`````\n````\nb\n`````" },
  ])("fence: $name", ({ text, want }) => expect(fence(text)).toBe(want));

  it("cuts at 4,000 characters, counting an emoji as one", () => {
    const text = "😀".repeat(4001);
    expect(cutLong(text)).toBe("😀".repeat(4000) + "\n… (обрезано)");
    expect(cutLong("😀".repeat(4000))).toBe("😀".repeat(4000));
  });

  it.each([
    { title: "Отчёт", want: "Отчёт.md" },
    { title: "", want: "Чат.md" },
    { title: "я".repeat(100), want: "я".repeat(80) + ".md" },
  ])("names the file after «$title»", ({ title, want }) => expect(exportName(title)).toBe(want));
});
