import { afterEach, describe, expect, it } from "vitest";
import { act, createElement, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { askConfirm } from "../../src/ui/confirm";
import { Dialog } from "../../src/ui/dialog";

// The app's confirmation dialog: its buttons and keys, and where it stands among open dialogs.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  await settle();
  document.body.innerHTML = "";
});

async function settle() {
  for (let i = 0; i < 4; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const dialog = () => document.querySelector<HTMLElement>(".confirm-dialog");
const button = (text: string) => [...(dialog()?.querySelectorAll<HTMLButtonElement>("button") ?? [])].find((b) => b.textContent === text || b.getAttribute("aria-label") === text);
const escape = () =>
  act(async () => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));

async function ask(question = "Удалить чат «Отчёт»?\n\nВернуть его будет нельзя.") {
  let answer: Promise<boolean> = Promise.resolve(false);
  await act(async () => {
    answer = askConfirm(question, "Удалить");
  });
  await settle();
  return { answer };
}

describe("confirmation dialog", () => {
  it("asks with the question, «Отмена» and the action's own button, the focus on the latter", async () => {
    await ask();
    expect(dialog()?.querySelector(".confirm-question")?.textContent).toBe("Удалить чат «Отчёт»?\n\nВернуть его будет нельзя.");
    expect([...dialog()!.querySelectorAll(".btn")].map((b) => b.textContent)).toEqual(["Отмена", "Удалить"]);
    expect(document.activeElement).toBe(button("Удалить"));
    await escape();
  });

  it.each([
    ["the action's button", true, () => act(async () => void button("Удалить")!.click())],
    ["«Отмена»", false, () => act(async () => void button("Отмена")!.click())],
    ["the close button", false, () => act(async () => void button("Закрыть")!.click())],
    ["Escape", false, escape],
    [
      "a click beside the dialog",
      false,
      () => act(async () => void document.querySelector(".dialog-overlay:has(.confirm-dialog)")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))),
    ],
  ])("%s answers %s and closes it", async (_name, expected, press) => {
    const { answer } = await ask();
    await press();
    expect(await answer).toBe(expected);
    await settle();
    expect(dialog()).toBeNull();
  });

  it("asked from an open dialog, stands above it and takes Escape; the dialog gets the focus back", async () => {
    let closed = 0;
    function Settings() {
      const [open, setOpen] = useState(true);
      return createElement(
        Dialog,
        { open, label: "Настройки", onClose: () => (closed++, setOpen(false)) },
        createElement("input", { "aria-label": "Поле" }),
      );
    }
    root = createRoot(document.body.appendChild(document.createElement("div")));
    await act(async () => root!.render(createElement(Settings)));
    await settle();
    const field = document.querySelector<HTMLElement>('[aria-label="Поле"]')!;
    expect(document.activeElement).toBe(field);

    const { answer } = await ask();
    const z = (el: Element | null) => Number((el?.closest(".dialog-overlay") as HTMLElement | null)?.style.zIndex);
    expect(z(dialog())).toBeGreaterThan(z(field));
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    await escape();
    expect(await answer).toBe(false);
    await settle();
    expect(closed).toBe(0);
    expect(document.activeElement).toBe(field);
    await escape();
    expect(closed).toBe(1);
  });
});
