// DOM helpers shared by the settings dialog's unit tests: lookups by selector and text, and a
// click that lets React and the query client finish what it started.
import { act } from "react";
import { expect } from "vitest";

export async function settle() {
  for (let i = 0; i < 8; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}
export const q = (sel: string, scope: ParentNode = document) => scope.querySelector<HTMLElement>(sel);
export const all = (sel: string, scope: ParentNode = document) => [...scope.querySelectorAll<HTMLElement>(sel)];
export const byText = (sel: string, text: string, scope: ParentNode = document) =>
  all(sel, scope).find((e) => e.textContent?.trim() === text) ?? null;
export const click = async (el: Element | null) => {
  expect(el, "element to click").not.toBeNull();
  await act(async () => void (el as HTMLElement).click());
  await settle();
};
// Types into an input or a text area the way the browser does: the value, then an input event.
export async function type(el: Element | null, text: string) {
  const input = el as HTMLInputElement;
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}
