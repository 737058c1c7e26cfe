import "../../src/theme/theme.css";
import { CHAT_MESSAGES, SHAPE, timedToPaint } from "./chat";

// The peer of the chat-open bench: the same messages, their text as plain paragraphs (one for
// each block between blank lines), built into one string and set with innerHTML.

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;" };
const escape = (s: string) => s.replace(/[&<>]/g, (c) => ESCAPES[c]);

window.__open = () =>
  timedToPaint(() => {
    const html = CHAT_MESSAGES.map(
      (m) => `<div data-role="${m.role}">${m.content.split(/\n{2,}/).map((p) => `<p>${escape(p)}</p>`).join("")}</div>`,
    ).join("");
    const list = document.createElement("div");
    list.className = "mx-auto flex w-[760px] flex-col gap-6 py-6";
    list.innerHTML = html;
    document.getElementById("root")!.append(list);
  });

window.__shape = SHAPE;
window.__ready = true;
