import { describe, expect, it } from "vitest";
import { DEFAULT_KEYBINDINGS } from "../../src/frame/keys";
import { normalize, rankOf, searchSettings, SEARCH_ENTRIES, SEARCH_LIMIT, SECTIONS } from "../../src/settings/search";
import { captureStep, NEED_MODIFIER } from "../../src/settings/general/shortcuts";
import { subagentStale } from "../../src/settings/general/agent";

// The settings search (normalising, ranking, the cap) and the pure rules of the sections: key
// capture and the stale sub-agent model.

const titles = (q: string) => searchSettings(q).map((h) => h.title);

describe("settings search", () => {
  it("has one entry per section, setting row and shortcut, in that order", () => {
    expect(SECTIONS).toHaveLength(16);
    expect(SEARCH_ENTRIES.filter((e) => e.kind === "section")).toHaveLength(16);
    expect(SEARCH_ENTRIES.filter((e) => e.kind === "row")).toHaveLength(58);
    expect(SEARCH_ENTRIES.filter((e) => e.kind === "key")).toHaveLength(DEFAULT_KEYBINDINGS.length);
    expect(DEFAULT_KEYBINDINGS).toHaveLength(14);
    const kinds = SEARCH_ENTRIES.map((e) => e.kind);
    expect(kinds.indexOf("row")).toBe(16);
    expect(kinds.lastIndexOf("row")).toBe(16 + 57);
  });

  it.each([
    ["  Тёмная\t ТЕМА  ", "темная тема"],
    ["ЁЛКА", "елка"],
    ["a\n\n b", "a b"],
    ["", ""],
  ])("normalises %j to %j", (text, expected) => {
    expect(normalize(text)).toBe(expected);
  });

  it.each([
    ["title begins with the query", "Тема", "тем", 0],
    ["title holds the query", "Номера строк", "строк", 1],
    ["title holds every word apart", "Переносить длинные строки", "строки длинные", 2],
    ["only the words hold it", "Тема", "темная", 3],
    ["nothing holds it", "Тема", "zzz", -1],
  ])("ranks: %s", (_name, title, q, rank) => {
    const e = SEARCH_ENTRIES.find((x) => x.title === title)!;
    expect(rankOf(e, normalize(q), normalize(q).split(" "))).toBe(rank);
  });

  it("ranks «авто» titles above the section and row found through their words", () => {
    expect(titles("авто")).toEqual(["Автоматизации", "Общие", "Запускать при входе в систему"]);
  });

  it.each(["тёмная", "темная", "ТЁМНАЯ"])("finds the theme row for %j", (q) => {
    expect(searchSettings(q).find((h) => h.kind === "row")?.title).toBe("Тема");
  });

  it("keeps 30 hits of a broad query, best rank first and table order within a rank", () => {
    const hits = searchSettings("о");
    const all = SEARCH_ENTRIES.filter((e) => rankOf(e, "о", ["о"]) >= 0);
    expect(all.length).toBeGreaterThan(SEARCH_LIMIT);
    expect(hits).toHaveLength(SEARCH_LIMIT);
    const ranks = hits.map((h) => rankOf(h, "о", ["о"]));
    expect([...ranks].sort((a, b) => a - b)).toEqual(ranks);
    for (let i = 1; i < hits.length; i++) {
      if (ranks[i] === ranks[i - 1]) expect(SEARCH_ENTRIES.indexOf(hits[i])).toBeGreaterThan(SEARCH_ENTRIES.indexOf(hits[i - 1]));
    }
  });

  it("finds shortcuts under the shortcuts section and nothing for a blank query", () => {
    const hit = searchSettings("найти в чате")[0];
    expect(hit).toMatchObject({ kind: "key", section: "shortcuts", title: "Найти в чате" });
    expect(searchSettings("   ")).toEqual([]);
  });
});

const press = (code: string, key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("shortcut capture", () => {
  it.each([
    ["Escape cancels", press("Escape", "Escape"), {}, { kind: "cancel" }],
    ["Backspace clears", press("Backspace", "Backspace"), {}, { kind: "store", keys: "" }],
    ["Delete clears", press("Delete", "Delete"), {}, { kind: "store", keys: "" }],
    ["Ctrl+Backspace is no clearing", press("Backspace", "Backspace", { ctrlKey: true }), {}, { kind: "refuse", text: NEED_MODIFIER }],
    ["a lone modifier waits", press("ShiftLeft", "Shift", { shiftKey: true }), {}, { kind: "ignore" }],
    ["Shift+A is refused", press("KeyA", "A", { shiftKey: true }), {}, { kind: "refuse", text: NEED_MODIFIER }],
    ["F5 is stored", press("F5", "F5"), {}, { kind: "store", keys: "F5" }],
    ["Shift+F5 is stored", press("F5", "F5", { shiftKey: true }), {}, { kind: "store", keys: "Shift+F5" }],
    ["Ctrl+Shift+F is stored", press("KeyF", "F", { ctrlKey: true, shiftKey: true }), {}, { kind: "store", keys: "CmdOrCtrl+Shift+F" }],
    ["a taken default is refused", press("KeyB", "b", { ctrlKey: true, altKey: true }), {}, { kind: "refuse", text: "Уже занято: Изменения, Git и файлы проекта" }],
    ["a combination freed by its owner is stored", press("KeyB", "b", { ctrlKey: true, altKey: true }), { changes: "" }, { kind: "store", keys: "CmdOrCtrl+Alt+B" }],
    ["the command's own keys are no clash", press("KeyF", "f", { ctrlKey: true }), {}, { kind: "store", keys: "CmdOrCtrl+F" }],
  ])("%s", (_name, e, bindings, expected) => {
    expect(captureStep(e, "find", bindings, false)).toEqual(expected);
  });
});

describe("sub-agent model", () => {
  it.each([
    ["empty is never stale", "", false, [], false],
    ["while loading it is kept", "p:x", true, [], false],
    ["offered", "p:x", false, [{ key: "p:x" }], false],
    ["gone", "p:x", false, [{ key: "p:y" }], true],
  ])("%s", (_name, stored, loading, entries, expected) => {
    expect(subagentStale(stored, loading, entries)).toBe(expected);
  });
});
