import "../../src/theme/theme.css";
import { chatApi } from "../../src/chat/chat_api";
import { SEARCH_DELAY_MS } from "../../src/sidebar/sidebar";
import { painted, type } from "./sidebar-list";

// The peer of the sidebar bench: the same titles, read through the same bridge call, as one plain
// <ul> in a scrolling box of the sidebar's width. Its search field waits as long as the sidebar's
// before it asks the bridge for the narrowed list and puts that in place of the old one.

let list: HTMLUListElement | null = null;
let nav: HTMLElement | null = null;

function fill(titles: string[]): void {
  const next = document.createElement("ul");
  for (const t of titles) {
    const li = document.createElement("li");
    li.className = "chat-row";
    li.textContent = t;
    next.append(li);
  }
  if (list) list.replaceWith(next);
  else nav!.append(next);
  list = next;
}

const titles = async (q: string) => (await chatApi.list(q)).map((c) => c.title);

window.__rows = () => list?.childElementCount ?? 0;

window.__openList = async () => {
  const start = performance.now();
  nav = document.createElement("nav");
  nav.style.cssText = "width: 280px; height: 100%; overflow-y: auto; font-size: 13px";
  document.getElementById("root")!.append(nav);
  fill(await titles(""));
  await painted();
  return performance.now() - start;
};

window.__search = async (text) => {
  const field = document.createElement("input");
  nav!.prepend(field);
  let answered: () => void = () => {};
  const done = new Promise<void>((resolve) => (answered = resolve));
  field.addEventListener("input", () => {
    setTimeout(async () => {
      fill(await titles(field.value));
      answered();
    }, SEARCH_DELAY_MS);
  });
  await painted();
  const start = performance.now();
  type(field, text);
  await done;
  await painted();
  return { ms: performance.now() - start, rows: list!.childElementCount };
};

window.__ready = true;
