import "../../src/theme/theme.css";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { mock } from "../../src/bridge/mock/current";
import { runStore } from "../../src/chat/run_store";
import { useLiveRun } from "../../src/chat/hooks";
import { queryClient } from "../../src/lib/query";
import { loadSettings } from "../../src/lib/settings";
import { applyTheme } from "../../src/lib/theme";
import { AssistantMessage } from "../../src/messages/assistant_message";
import { UserMessage } from "../../src/messages/user_message";
import { agentLiveState, type ViewMessage } from "../../src/messages/view_message";
import { historyAnswer, historyQuestion } from "./answer";
import { feed, shown } from "./feed";
import { reportWhenAsked } from "./probe";
import { prepareRenderers } from "../../src/markdown/prepare";
import { FIRST_SHOWN } from "../../src/chatview/message_list";

// A chat of 300 messages drawn by the message view, whose last answer grows from the "agent"
// deltas of the mock bridge through the page's run store, as the chat screen follows a run. With
// `view` in the query only the messages the chat view first draws of a long chat are on the page.

const CHAT = "c1";
const LAST = "a-last";
const MESSAGES = 300;

function message(i: number): ViewMessage {
  const user = i % 2 === 0;
  const last = i === MESSAGES - 1;
  return {
    id: last ? LAST : `m${i}`,
    conversation_id: CHAT,
    seq: i,
    role: user ? "user" : "assistant",
    model: "qwen3.8-max",
    kind: "chat",
    content: last ? "" : user ? historyQuestion(i) : historyAnswer(i),
    reasoning: "",
    parts: [],
    blocks: [],
    status: last ? "streaming" : "done",
    error: "",
    usage: user || last ? null : { input_tokens: 1200 + i, output_tokens: 300 + i },
    created_at: 1_760_000_000 + i * 60,
  };
}

const all = Array.from({ length: MESSAGES }, (_, i) => message(i));
const messages = new URLSearchParams(location.search).has("view") ? all.slice(-FIRST_SHOWN) : all;

function LastAnswer({ message }: { message: ViewMessage }) {
  const run = useLiveRun(message.id);
  return <AssistantMessage message={message} live={run ? agentLiveState(run) : null} label="Qwen 3.8 Max" last />;
}

function Chat() {
  return (
    <div className="mx-auto flex w-[760px] flex-col gap-6 py-6" data-testid="bench-chat">
      {messages.map((m) =>
        m.id === LAST ? (
          <LastAnswer key={m.id} message={m} />
        ) : m.role === "user" ? (
          <UserMessage key={m.id} message={m} />
        ) : (
          <AssistantMessage key={m.id} message={m} label="Qwen 3.8 Max" last={false} />
        ),
      )}
    </div>
  );
}

const answer = () => document.querySelector(`[data-id="${LAST}"]`);

window.__stream = async () => {
  await feed((text) => mock.emit("agent", { type: "delta", chatId: CHAT, msgId: LAST, text }));
  await shown(answer);
};

await loadSettings();
applyTheme();
const store = runStore();
await store.init();
store.prepare(CHAT, LAST, "qwen3.8-max");
createRoot(document.getElementById("root")!).render(
  <QueryClientProvider client={queryClient}>
    <Chat />
  </QueryClientProvider>,
);
// Ready once the history is drawn, the renderers are prepared as the main page prepares them after
// its first render, and the browser has had a frame to settle.
requestAnimationFrame(() => {
  void prepareRenderers().then(() => setTimeout(() => (window.__ready = true), 100));
});
reportWhenAsked(() => window.__ready === true);
