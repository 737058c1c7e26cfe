import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS, normalizeSettings } from "../../src/lib/settings";
import { fresh } from "./fresh";

describe("normalizeSettings", () => {
  const rows: { name: string; input: Record<string, unknown>; key: string; expected: unknown }[] = [
    { name: "zoom above the range", input: { zoom: 3 }, key: "zoom", expected: 1.6 },
    { name: "zoom below the range", input: { zoom: 0.1 }, key: "zoom", expected: 0.7 },
    { name: "zoom not finite", input: { zoom: Infinity }, key: "zoom", expected: 1 },
    { name: "codeFontSize below the range", input: { codeFontSize: 10.6 }, key: "codeFontSize", expected: 11 },
    { name: "codeFontSize rounded", input: { codeFontSize: 12.5 }, key: "codeFontSize", expected: 13 },
    { name: "codeFontSize as text", input: { codeFontSize: "16" }, key: "codeFontSize", expected: 13 },
    { name: "autoArchiveDays not allowed", input: { autoArchiveDays: 5 }, key: "autoArchiveDays", expected: 0 },
    { name: "autoArchiveDays allowed", input: { autoArchiveDays: 14 }, key: "autoArchiveDays", expected: 14 },
    { name: "unknown theme", input: { theme: "blue" }, key: "theme", expected: "system" },
    { name: "codeWrap only true counts", input: { codeWrap: "true" }, key: "codeWrap", expected: false },
    { name: "sidebar anything but false", input: { sidebar: "no" }, key: "sidebar", expected: true },
    { name: "sidebar false", input: { sidebar: false }, key: "sidebar", expected: false },
    { name: "favorites keep strings", input: { favorites: [1, "a"] }, key: "favorites", expected: ["a"] },
    {
      name: "group without color dropped",
      input: { groups: [{ id: "g1", name: "Работа" }, { id: "g2", name: "Дом", color: "red" }] },
      key: "groups",
      expected: [{ id: "g2", name: "Дом", color: "red" }],
    },
    {
      name: "toggles laid over the defaults",
      input: { toggles: { mode: "plan" } },
      key: "toggles",
      expected: { webSearch: false, thinking: true, mode: "plan" },
    },
    { name: "toggles not an object", input: { toggles: [1] }, key: "toggles", expected: DEFAULT_SETTINGS.toggles },
    {
      name: "keybindings keep string values",
      input: { keybindings: { find: "CmdOrCtrl+G", search: 5, sidebar: "" } },
      key: "keybindings",
      expected: { find: "CmdOrCtrl+G", sidebar: "" },
    },
    { name: "interaction steer", input: { interaction: "steer" }, key: "interaction", expected: "steer" },
    { name: "contextMode unknown", input: { contextMode: "max" }, key: "contextMode", expected: "model" },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const s = normalizeSettings(row.input) as unknown as Record<string, unknown>;
      expect(s[row.key]).toEqual(row.expected);
    });
  }

  it("always gives exactly the 25 keys, dropping unknown ones", () => {
    for (const input of [{}, null, "x", { unknownKey: 1, zoom: 1.2 }]) {
      const s = normalizeSettings(input);
      expect(Object.keys(s)).toHaveLength(25);
      expect(s).not.toHaveProperty("unknownKey");
    }
  });
});

describe("settings cache", () => {
  it("patchSettings merges toggles key by key and sends the patch unchanged", async () => {
    const { mock, settings } = await fresh();
    mock.setScenario({ settings_get: { value: { toggles: { webSearch: true, thinking: false } } }, settings_set: { value: {} } });
    await settings.loadSettings();
    settings.patchSettings({ toggles: { mode: "plan" } });
    expect(settings.getSettings().toggles).toEqual({ webSearch: true, thinking: false, mode: "plan" });
    expect(mock.calls.at(-1)).toEqual({ cmd: "settings_set", args: { patch: { toggles: { mode: "plan" } } } });
  });

  it("patchSettings keeps the change when settings_set fails", async () => {
    const { mock, settings } = await fresh();
    mock.setScenario({ settings_get: { value: {} }, settings_set: { error: "диск полон" } });
    await settings.loadSettings();
    settings.patchSettings({ zoom: 1.3 });
    await mock.settled();
    expect(settings.getSettings().zoom).toBe(1.3);
  });

  it("a failing settings_get gives the defaults and sets --code-font", async () => {
    const { mock, settings } = await fresh();
    mock.setScenario({ settings_get: { error: "нет файла" } });
    expect(await settings.loadSettings()).toEqual(normalizeSettings({}));
    expect(document.documentElement.style.getPropertyValue("--code-font")).toBe("13px");
  });

  it("settings:changed lays payload keys over the cache, replacing toggles whole", async () => {
    const { mock, settings } = await fresh();
    mock.setScenario({
      settings_get: { value: { zoom: 1.1, theme: "dark", toggles: { webSearch: true, thinking: false, mode: "bypass" } } },
    });
    await settings.loadSettings();
    let notified = 0;
    settings.subscribeSettings(() => notified++);

    await mock.emit("settings:changed", { zoom: 1.2 });
    expect(settings.getSettings()).toMatchObject({ zoom: 1.2, theme: "dark", toggles: { webSearch: true, mode: "bypass" } });

    await mock.emit("settings:changed", { toggles: { mode: "plan" } });
    expect(settings.getSettings().toggles).toEqual({ webSearch: false, thinking: true, mode: "plan" });
    expect(settings.getSettings().zoom).toBe(1.2);
    expect(notified).toBe(2);
  });

  it("setKeybinding with null deletes the entry and sends null", async () => {
    const { mock, settings } = await fresh();
    mock.setScenario({ settings_get: { value: { keybindings: { find: "CmdOrCtrl+G" } } }, settings_set: { value: {} } });
    await settings.loadSettings();
    settings.setKeybinding("find", null);
    expect(settings.getSettings().keybindings).toEqual({});
    expect(JSON.stringify(mock.calls.at(-1)?.args)).toBe('{"patch":{"keybindings":{"find":null}}}');
    settings.setKeybinding("search", "CmdOrCtrl+P");
    expect(settings.getSettings().keybindings).toEqual({ search: "CmdOrCtrl+P" });
  });

  it("setTheme patches the setting and hands the window its theme, null for system", async () => {
    const { mock, settings, theme } = await fresh();
    mock.setScenario({ settings_get: { value: {} }, settings_set: { value: {} } });
    await settings.loadSettings();
    theme.setTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    theme.setTheme("system");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(mock.windowCalls.map((c) => c.args[0])).toEqual(["dark", null]);
  });
});
