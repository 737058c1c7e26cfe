import "../../src/theme/theme.css";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { findMatches } from "../../src/chatview/find";
import { queryClient } from "../../src/lib/query";
import { loadSettings } from "../../src/lib/settings";
import { applyTheme } from "../../src/lib/theme";
import { AssistantMessage } from "../../src/messages/assistant_message";
import { UserMessage } from "../../src/messages/user_message";
import { CHAT_MESSAGES, SHAPE, timedToPaint } from "./chat";

// The stored chat drawn by the message view, as the chat screen lists it once the chat is read.
// Also the page of the find bench: it searches the drawn list.

declare global {
  interface Window {
    /** Recomputes the matches of the query in the list: [milliseconds, matches]. */
    __find?: (query: string) => [number, number];
    /** The same query counted in the page's whole text, lower-cased, with indexOf: [milliseconds, matches]. */
    __findText?: (query: string) => [number, number];
  }
}

function Chat() {
  return (
    <div className="mx-auto flex w-[760px] flex-col gap-6 py-6" data-chat-list>
      {CHAT_MESSAGES.map((m, i) =>
        m.role === "user" ? (
          <UserMessage key={m.id} message={m} />
        ) : (
          <AssistantMessage key={m.id} message={m} label="Qwen 3.8 Max" last={i === CHAT_MESSAGES.length - 1} />
        ),
      )}
    </div>
  );
}

window.__open = () =>
  timedToPaint(() => {
    const root = createRoot(document.getElementById("root")!);
    flushSync(() =>
      root.render(
        <QueryClientProvider client={queryClient}>
          <Chat />
        </QueryClientProvider>,
      ),
    );
  });

window.__find = (query) => {
  const list = document.querySelector<HTMLElement>("[data-chat-list]")!;
  const start = performance.now();
  const count = findMatches(list, query).length;
  return [performance.now() - start, count];
};

window.__findText = (query) => {
  const start = performance.now();
  const text = document.body.innerText.toLowerCase();
  const needle = query.toLowerCase();
  let count = 0;
  for (let at = text.indexOf(needle); at !== -1; at = text.indexOf(needle, at + needle.length)) count++;
  return [performance.now() - start, count];
};

window.__shape = SHAPE;
await loadSettings();
applyTheme();
window.__ready = true;
