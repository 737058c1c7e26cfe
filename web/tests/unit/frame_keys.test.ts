import { describe, expect, it } from "vitest";
import { effectiveKeys, keyComboOf, keysLabel, zoomAfter } from "../../src/frame/keys";
import { chatHistory, HISTORY_LIMIT, isNarrow, routeOf } from "../../src/frame/routes";

const press = (code: string, mods = "") => ({
  code,
  ctrlKey: mods.includes("c"),
  metaKey: mods.includes("m"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
});

describe("keyComboOf", () => {
  it.each([
    ["Ctrl+Shift+2", press("Digit2", "cs"), "CmdOrCtrl+Shift+2"],
    ["F5", press("F5"), "F5"],
    ["Shift+A", press("KeyA", "s"), null],
    ["A", press("KeyA"), null],
    ["Ctrl+Numpad3", press("Numpad3", "c"), "CmdOrCtrl+3"],
    ["Ctrl+Backquote", press("Backquote", "c"), "CmdOrCtrl+`"],
    ["Shift+F5", press("F5", "s"), "Shift+F5"],
    ["Ctrl+Alt+B", press("KeyB", "ca"), "CmdOrCtrl+Alt+B"],
    ["Ctrl+Backslash", press("Backslash", "c"), "CmdOrCtrl+\\"],
    ["Alt+Space", press("Space", "a"), "Alt+Space"],
    ["Ctrl+F25 is no key", press("F25", "c"), null],
    ["Ctrl+PageDown is no key", press("PageDown", "c"), null],
    // Meta is not Ctrl off a Mac: Super+K is nobody's shortcut.
    ["Meta+K", press("KeyK", "m"), null],
  ])("%s", (_name, event, want) => {
    expect(keyComboOf(event, false)).toBe(want);
  });

  it("on a Mac Command is CmdOrCtrl and Control adds Ctrl", () => {
    expect(keyComboOf(press("KeyK", "m"), true)).toBe("CmdOrCtrl+K");
    expect(keyComboOf(press("KeyK", "mc"), true)).toBe("CmdOrCtrl+Ctrl+K");
  });
});

describe("keysLabel", () => {
  it.each([
    ["CmdOrCtrl+Alt+B", "Ctrl+Alt+B", "⌥⌘B"],
    ["CmdOrCtrl++", "Ctrl++", "⌘+"],
    ["Alt+Space", "Alt+Пробел", "⌥Space"],
    ["", "—", "—"],
    ["Shift+Alt+CmdOrCtrl+-", "Ctrl+Alt+Shift+-", "⌥⇧⌘−"],
  ])("%s", (keys, here, mac) => {
    expect(keysLabel(keys, false)).toBe(here);
    expect(keysLabel(keys, true)).toBe(mac);
  });
});

it("a binding the user set wins, an empty one switches the default off", () => {
  expect(effectiveKeys("find", {})).toBe("CmdOrCtrl+F");
  expect(effectiveKeys("find", { find: "" })).toBe("");
  expect(effectiveKeys("find", { find: "F3" })).toBe("F3");
  expect(effectiveKeys("nothing", {})).toBe("");
});

it("zoom steps land on hundredths", () => {
  expect(zoomAfter("zoom-in", 1)).toBe(1.1);
  expect(zoomAfter("zoom-out", 1.1)).toBe(1);
  // 0.7 + 0.1 + 0.1 … in floating point drifts off; each step is rounded again.
  let z = 0.7;
  for (let i = 0; i < 3; i++) z = zoomAfter("zoom-in", z);
  expect(z).toBe(1);
  expect(zoomAfter("zoom-reset", 1.4)).toBe(1);
});

describe("routes", () => {
  it.each([
    ["/c/abc", { kind: "chat", id: "abc" }],
    ["/l/abc", { kind: "chat", id: "abc" }],
    ["/settings/models", { kind: "settings", section: "models" }],
    ["/settings?memory", { kind: "settings", section: "memory" }],
    ["/settings", { kind: "settings", section: "general" }],
    ["/settings?tab=billing", { kind: "settings", section: "general" }],
    ["/?x", { kind: "new" }],
    ["/", { kind: "new" }],
    ["/help", null],
    ["/c/", null],
    ["/c/a b", null],
    ["/c/../x", null],
    ["c/abc", null],
  ])("%s", (path, want) => {
    expect(routeOf(path)).toEqual(want);
  });
});

describe("chat history", () => {
  it("keeps the last 50 openings and drops the entries after the current one", () => {
    let h = chatHistory.initial();
    for (let i = 1; i <= 51; i++) h = chatHistory.open(h, `c${i}`);
    expect(h.list).toHaveLength(HISTORY_LIMIT);
    expect(h.list[0]).toBe("c2");
    expect(h.at).toBe(49);
    const back = chatHistory.step(h, -1)!;
    const branched = chatHistory.open(back.history, "x");
    expect(branched.list.slice(-2)).toEqual(["c50", "x"]);
  });

  it("opening the current chat again adds nothing; a new chat always does", () => {
    let h = chatHistory.open(chatHistory.initial(), "a");
    expect(chatHistory.open(h, "a")).toBe(h);
    h = chatHistory.open(h, null);
    h = chatHistory.open(h, null);
    expect(h.list).toEqual([null, "a", null, null]);
  });

  it("steps skip chats gone from the lists, and stop at either end", () => {
    const h = ["a", "b", "c"].reduce(chatHistory.open, chatHistory.initial());
    expect(chatHistory.step(h, -1, (id) => id !== "b")).toEqual({ history: { list: h.list, at: 1 }, chat: "a" });
    expect(chatHistory.step(h, 1)).toBeNull();
    // The new chat at the start is never skipped.
    expect(chatHistory.step({ list: h.list, at: 1 }, -1, () => false)).toEqual({ history: { list: h.list, at: 0 }, chat: null });
    expect(chatHistory.step({ list: h.list, at: 0 }, -1)).toBeNull();
    expect(chatHistory.step({ list: ["a", "b"], at: 1 }, -1, () => false)).toBeNull();
  });

  it("a created chat takes the new chat's entry, never a chat's", () => {
    const h = chatHistory.open(chatHistory.open(chatHistory.initial(), "a"), null);
    expect(chatHistory.created(h, "n")).toEqual({ list: [null, "a", "n"], at: 2 });
    const onChat = chatHistory.open(chatHistory.initial(), "a");
    expect(chatHistory.created(onChat, "n")).toBe(onChat);
  });
});

it.each([
  [1000, true, true],
  [1000, false, false],
  [1119, true, true],
  [1120, true, false],
  [839, false, true],
  [840, false, false],
])("a window %i wide, pane open %s: narrow %s", (width, pane, narrow) => {
  expect(isNarrow(width, pane)).toBe(narrow);
});
