import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { localChatsQuery } from "../chat/chat_api";
import { useRunStore } from "../chat/hooks";
import { useChat, type ChatController } from "../chat/use_chat";
import type { LocalMessage } from "../chat/types";
import { useSettings } from "../lib/settings";
import { AssistantMessage } from "../messages/assistant_message";
import { UserMessage } from "../messages/user_message";
import { agentLiveState, viewMessage } from "../messages/view_message";
import { ModelPicker } from "../models/picker";

// Until the window frame takes its place, the root is a plain chat: the newest chat (or a new one),
// its messages drawn by the message view (with the steps and cards of a running answer), a
// question line and the model picker.

/** A message of the chat, drawn by the message view inside the list item the checks look for. */
function MessageItem({ chat, message, seq, last }: { chat: ChatController; message: LocalMessage; seq: number; last: boolean }) {
  const view = viewMessage(message, chat.chatId ?? "", seq);
  const run = chat.liveOf(message.id);
  const status = message.status === "streaming" && !run ? "stopped" : view.status;
  return (
    <li data-role={message.role} data-status={status} data-id={message.id}>
      {message.role === "user" ? (
        <UserMessage message={view} />
      ) : (
        <AssistantMessage
          message={view}
          live={run ? agentLiveState(run) : null}
          label={view.model ? chat.modelLabel(view.model) || view.model : ""}
          last={last}
          price={view.model ? (chat.modelOf(view.model)?.price ?? null) : null}
        />
      )}
    </li>
  );
}

const placeholder = (id: string): LocalMessage => ({ id, role: "assistant", content: "", status: "streaming", createdAt: 0 });

function ChatBench() {
  const list = useQuery(localChatsQuery(""));
  const [created, setCreated] = useState<string | null>(null);
  const chatId = created ?? list.data?.[0]?.id ?? null;
  const onCreated = useCallback((id: string) => setCreated(id), []);
  const chat = useChat(chatId, onCreated);
  const settings = useSettings();
  const store = useRunStore();
  const [text, setText] = useState("");
  const [error, setError] = useState("");

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const question = text.trim();
    if (!question) return;
    setText("");
    setError("");
    chat.send(question, [], settings.toggles).catch((err: Error) => setError(err.message));
  };

  // A run learned after a reload may write a message that the stored chat does not hold yet.
  const run = chatId ? store.ofChat(chatId) : undefined;
  const unsaved = run && !chat.messages.some((m) => m.id === run.msgId) ? run : undefined;
  const shown = unsaved ? [...chat.messages, placeholder(unsaved.msgId)] : chat.messages;
  const lastAnswer = shown.findLastIndex((m) => m.role === "assistant");

  const common = {
    models: chat.models,
    current: chat.model,
    onChange: chat.chooseModel,
    onConnect: () => {},
    loading: chat.catalogLoading,
  };
  return (
    <div className="flex h-full flex-col bg-bg text-fg">
      <header className="flex h-14 items-center gap-3 border-b border-line px-4">
        <ModelPicker {...common} />
        <h1 className="chat-title flex-1 truncate text-[15px] font-semibold">{chat.title}</h1>
        {chatId && (
          <button type="button" className="pill" aria-pressed={chat.pinned} onClick={() => void chat.togglePin().catch(() => {})}>
            {chat.pinned ? "Открепить" : "Закрепить"}
          </button>
        )}
      </header>
      <ul className="messages flex flex-1 flex-col gap-4 overflow-auto p-6" aria-live="polite">
        {shown.map((m, i) => (
          <MessageItem key={m.id} chat={chat} message={m} seq={i} last={i === lastAnswer} />
        ))}
      </ul>
      <form onSubmit={submit} className="flex justify-center p-6">
        <div className="flex w-full max-w-2xl flex-col gap-2 rounded-2xl border border-line bg-surface p-3">
          <input
            autoFocus
            aria-label="Вопрос"
            placeholder="Спросите что-нибудь"
            value={text}
            onChange={(e) => setText(e.target.value)}
            className="bg-transparent px-1 text-[15px] outline-none placeholder:text-fg3"
          />
          {error && <p className="composer-error text-sm text-danger">{error}</p>}
          <div className="flex items-center gap-2">
            <ModelPicker {...common} compact />
          </div>
        </div>
      </form>
    </div>
  );
}

/** The main window's root; the window frame takes its place. */
export function MainRoot() {
  // The chat mounts in the render after the first one, so that its loads follow the page's own
  // start-up calls.
  const [started, setStarted] = useState(false);
  useEffect(() => setStarted(true), []);
  return <div className="app-shell h-full">{started && <ChatBench />}</div>;
}
