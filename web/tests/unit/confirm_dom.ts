// Answers the app's confirmation dialog the way a user does, for the tests of the places that ask.
import { act } from "react";
import { expect } from "vitest";

async function settle() {
  for (let i = 0; i < 8; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

/** The open confirmation dialog's question, or null when none is open. */
export const confirmQuestion = () => document.querySelector<HTMLElement>(".confirm-dialog .confirm-question")?.textContent ?? null;

/** Waits for the question, checks it when given, and presses the confirming button or "Отмена". */
export async function answerConfirm(yes: boolean, question?: string): Promise<void> {
  await settle();
  const dialog = document.querySelector<HTMLElement>(".confirm-dialog");
  expect(dialog, "a confirmation dialog").not.toBeNull();
  if (question !== undefined) expect(confirmQuestion()).toBe(question);
  const buttons = [...dialog!.querySelectorAll<HTMLButtonElement>(".btn")];
  const button = yes ? buttons.find((b) => b.hasAttribute("data-autofocus")) : buttons.find((b) => b.textContent === "Отмена");
  expect(button, yes ? "the confirming button" : "«Отмена»").toBeDefined();
  await act(async () => void button!.click());
  await settle();
  expect(document.querySelector(".confirm-dialog")).toBeNull();
}
