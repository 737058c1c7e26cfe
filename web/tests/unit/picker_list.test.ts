import { describe, expect, it } from "vitest";
import { buildCatalogue } from "../../src/models/catalogue";
import { FAVORITES_TAB, firstTab, moveHighlight, pickerRows, pickerSections, pickerTabs, tabsShown } from "../../src/models/picker_list";
import { CATALOGUE_MODELS, CATALOGUE_PROVIDERS } from "../../src/bridge/mock/scenarios/catalogue";

const full = buildCatalogue({ models: CATALOGUE_MODELS }, CATALOGUE_PROVIDERS).entries;
const serviceOnly = buildCatalogue({ models: CATALOGUE_MODELS }, []).entries;
const keys = (rows: { key: string }[]) => rows.map((r) => r.key);

describe("picker tabs", () => {
  it.each([
    { name: "one source, no favourites: hidden", models: serviceOnly, favorites: [], search: "", shown: false },
    { name: "one source with favourites: shown", models: serviceOnly, favorites: ["kavra:glm-5.3"], search: "", shown: true },
    { name: "several sources: shown", models: full, favorites: [], search: "", shown: true },
    { name: "a search hides them", models: full, favorites: ["kavra:glm-5.3"], search: " glm ", shown: false },
  ])("$name", ({ models, favorites, search, shown }) => {
    expect(tabsShown(pickerTabs(models, favorites), search)).toBe(shown);
  });

  it("lists the favourites first, then each source in order of appearance with its count", () => {
    const tabs = pickerTabs(full, ["kavra:glm-5.3", "p-anthropic:claude-haiku-5", "gone:model"]);
    expect(tabs.map((t) => [t.id, t.name, t.count])).toEqual([
      [FAVORITES_TAB, "Избранное", 2],
      ["kavra", "Кавра", 10],
      ["p-anthropic", "Anthropic", 2],
      ["p-local", "LM Studio", 1],
    ]);
    const current = full.find((e) => e.key === "p-local:deepseek-r1-distill")!;
    expect(firstTab(tabs, current)).toBe("p-local");
    expect(firstTab(tabs, null)).toBe("kavra");
  });
});

describe("picker rows and sections", () => {
  it("a search matches id, label, vendor, tag and source name, ignoring case and spaces around", () => {
    expect(keys(pickerRows(full, "  DEEP ", "kavra", []))).toEqual([
      "kavra:deepseek-v4.1-flash",
      "kavra:deepseek-v4-pro",
      "p-local:deepseek-r1-distill",
    ]);
    expect(keys(pickerRows(full, "рекомендуем", "kavra", []))).toEqual(["kavra:qwen3.8-max"]);
    expect(keys(pickerRows(full, "lm studio", "kavra", []))).toEqual(["p-local:deepseek-r1-distill"]);
  });

  it("the service tab leads with the popular models in their fixed order, then Qwen, then other vendors", () => {
    const rows = pickerRows(full, "", "kavra", []);
    const sections = pickerSections(rows, "", "kavra");
    expect(sections.map((s) => s.title)).toEqual(["Популярные", "Qwen", "DeepSeek", "MiniMax", "Moonshot", "Zhipu", "Другие"]);
    expect(sections[0].rows.map((r) => r.id)).toEqual([
      "qwen3.8-max",
      "qwen3.8-flash",
      "deepseek-v4.1-flash",
      "deepseek-v4-pro",
      "kimi-k3.1-pro",
      "kimi-k3",
      "glm-5.3",
      "MiniMax-M2.5",
      "qwen3.5-omni-plus",
    ]);
  });

  it("a search puts service groups before the providers' and shows no popular section", () => {
    const sections = pickerSections(pickerRows(full, "deep", "kavra", []), "deep", "kavra");
    expect(sections.map((s) => s.title)).toEqual(["DeepSeek", "LM Studio · свой ключ"]);
  });

  it("the highlight starts before the first row and stays within the list", () => {
    let h = -1;
    const seen: number[] = [];
    for (const key of ["ArrowUp", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp"] as const) {
      h = moveHighlight(h, key, 3);
      seen.push(h);
    }
    expect(seen).toEqual([0, 1, 2, 2, 2, 1]);
    expect(moveHighlight(-1, "ArrowDown", 0)).toBe(-1);
  });
});
