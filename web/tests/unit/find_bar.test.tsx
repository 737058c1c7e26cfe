import { afterEach, expect, it } from "vitest";
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { FIND_DELAY_MS, FindBar } from "../../src/chatview/find_bar";
import { settle } from "./settle";

// Longer than the find box waits before it looks again.
const pause = () => act(() => new Promise<void>((done) => setTimeout(done, FIND_DELAY_MS * 3)));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.replaceChildren();
  delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
});

// Opening find draws the whole chat; on a slow machine the query can be typed before the rows
// that hold its match are there. The first match is still scrolled into view when it comes in.
it("the first match after typing is shown even when its row is drawn after the query", async () => {
  const shown: string[] = [];
  (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView = function (this: Element) {
    shown.push(this.textContent ?? "");
  };
  const list = createRef<HTMLElement>();
  const host = document.createElement("div");
  const messages = document.createElement("ul");
  (list as { current: HTMLElement | null }).current = messages;
  document.body.append(host, messages);
  root = createRoot(host);
  act(() => root!.render(<FindBar list={list} onClose={() => {}} focusKey={0} />));

  const field = host.querySelector("input")!;
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(field, "выдр");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await pause();
  expect(shown).toEqual([]);

  const row = document.createElement("li");
  row.textContent = "Первое сообщение: выдра";
  messages.append(row);
  await settle(() => expect(host.querySelector(".find-counter")?.textContent).toBe("1 из 1"));
  expect(shown).toEqual(["Первое сообщение: выдра"]);

  // Later changes of the list (a streaming answer) do not scroll again.
  const more = document.createElement("li");
  more.textContent = "ещё выдра";
  messages.append(more);
  await settle(() => expect(host.querySelector(".find-counter")?.textContent).toBe("1 из 2"));
  await pause();
  expect(shown).toHaveLength(1);
});
