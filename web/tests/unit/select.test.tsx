import { afterEach, describe, expect, it } from "vitest";
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { Select, type SelectOption } from "../../src/ui/select";

// The settings' drop-down driven by the keyboard alone, as a native <select> is.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const OPTIONS: SelectOption[] = [
  { value: "", label: "Как у чата" },
  { value: "a:1", label: "Альфа", group: "A" },
  { value: "a:2", label: "Бета", group: "A" },
  { value: "b:1", label: "Гамма", group: "B" },
];

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

async function mount(initial: string) {
  const chosen: string[] = [];
  function Host() {
    const [value, setValue] = useState(initial);
    return createElement(Select, {
      value,
      options: OPTIONS,
      label: "Модель",
      onChange: (v: string) => {
        chosen.push(v);
        setValue(v);
      },
    });
  }
  root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root!.render(createElement(Host)));
  const button = document.querySelector<HTMLButtonElement>('[role="combobox"]')!;
  const press = (key: string) =>
    act(async () => {
      button.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    });
  const list = () => document.querySelector('[role="listbox"]');
  const active = () => document.getElementById(button.getAttribute("aria-activedescendant") ?? "")?.textContent ?? null;
  return { button, press, list, active, chosen };
}

describe("drop-down keys", () => {
  it.each([
    { name: "Down opens on the current entry, Down and Enter take the next", start: "a:1", keys: ["ArrowDown", "ArrowDown", "Enter"], chosen: ["a:2"], shown: "Бета" },
    { name: "Space opens, End and Space take the last", start: "", keys: [" ", "End", " "], chosen: ["b:1"], shown: "Гамма" },
    { name: "Up stops at the first entry", start: "a:1", keys: ["ArrowUp", "ArrowUp", "ArrowUp", "Enter"], chosen: [""], shown: "Как у чата" },
    { name: "Escape closes and keeps the value", start: "a:2", keys: ["Enter", "Home", "Escape"], chosen: [], shown: "Бета" },
    { name: "Enter on the current entry changes nothing", start: "b:1", keys: ["Enter", "Enter"], chosen: [], shown: "Гамма" },
  ])("$name", async ({ start, keys, chosen, shown }) => {
    const t = await mount(start);
    for (const key of keys) {
      if (key === "Escape") await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
      else await t.press(key);
    }
    expect(t.chosen).toEqual(chosen);
    expect(t.list()).toBeNull();
    expect(t.button.getAttribute("aria-expanded")).toBe("false");
    expect(t.button.textContent).toBe(shown);
  });

  it("the open list marks the chosen entry, heads its groups once and follows the highlight", async () => {
    const t = await mount("a:2");
    await t.press("ArrowDown");
    expect(t.list()).not.toBeNull();
    expect(t.button.getAttribute("aria-expanded")).toBe("true");
    expect(t.active()).toBe("Бета");
    expect([...t.list()!.querySelectorAll(".select-group")].map((g) => g.textContent)).toEqual(["A", "B"]);
    expect(t.list()!.querySelector('[aria-selected="true"]')?.textContent).toBe("Бета");
    await t.press("ArrowDown");
    expect(t.active()).toBe("Гамма");
    await t.press("Tab");
    expect(t.list()).toBeNull();
    expect(t.chosen).toEqual([]);
  });
});
