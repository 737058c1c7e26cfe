import "../../src/theme/theme.css";
import { useRef } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { findMatches } from "../../src/chatview/find";
import { MessageList, type MessageListHandle } from "../../src/chatview/message_list";
import { useStickToEnd } from "../../src/chatview/stick_to_end";
import { queryClient } from "../../src/lib/query";
import { loadSettings } from "../../src/lib/settings";
import { applyTheme } from "../../src/lib/theme";
import { AssistantMessage } from "../../src/messages/assistant_message";
import { UserMessage } from "../../src/messages/user_message";
import { CHAT_MESSAGES, SHAPE, timedToPaint } from "./chat";

// The stored chat drawn by the message view, as the chat screen lists it once the chat is read: the
// chat screen's list in a box of the window's height that lands at the chat's end. Also the page
// of the find bench: it searches the list with every message drawn, as the find bar has it.

declare global {
  interface Window {
    /** Recomputes the matches of the query in the list: [milliseconds, matches]. */
    __find?: (query: string) => [number, number];
    /** The same query counted in the page's whole text, lower-cased, with indexOf: [milliseconds, matches]. */
    __findText?: (query: string) => [number, number];
    /** Draws the rest of the opened chat, as the find bar does, up to its paint. */
    __showAll?: () => Promise<{ ms: number; script: number }>;
  }
}

const list: { current: MessageListHandle | null } = { current: null };

function Chat() {
  const scroller = useRef<HTMLDivElement | null>(null);
  const follow = useStickToEnd(scroller, true, [CHAT_MESSAGES.length]);
  return (
    <div ref={scroller} style={{ height: "100vh", overflowY: "auto", overflowAnchor: "none" }} onScroll={follow.onScroll} data-chat-list>
      <MessageList
        ref={list}
        items={CHAT_MESSAGES}
        scroller={scroller}
        className="mx-auto flex w-[760px] flex-col gap-6 py-6"
        render={(m, i) => (
          <li>
            {m.role === "user" ? <UserMessage message={m} /> : <AssistantMessage message={m} label="Qwen 3.8 Max" last={i === CHAT_MESSAGES.length - 1} />}
          </li>
        )}
      />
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

let allShown = false;

window.__showAll = () =>
  timedToPaint(() => {
    flushSync(() => list.current!.showAll());
    allShown = true;
  });

window.__find = (query) => {
  // The find bar draws the whole chat when it opens, before any search: outside the clock.
  if (!allShown) {
    flushSync(() => list.current!.showAll());
    void document.body.offsetHeight;
    allShown = true;
  }
  const root = document.querySelector<HTMLElement>("[data-chat-list]")!;
  const start = performance.now();
  const count = findMatches(root, query).length;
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
