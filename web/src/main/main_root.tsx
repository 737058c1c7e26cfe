import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { plainTextOf } from "../chat/ask_summary";
import { localChatsQuery } from "../chat/chat_api";
import { useRunStore } from "../chat/hooks";
import { useChat } from "../chat/use_chat";
import type { LiveRun, LocalMessage } from "../chat/types";
import { useSettings } from "../lib/settings";
import { ModelPicker } from "../models/picker";

// Until the window frame takes its place, the root is a plain chat: the newest chat (or a new one),
// its messages with the live text of a running answer, a question line and the model picker.

function MessageRow({ message, live }: { message: LocalMessage; live: LiveRun | undefined }) {
  const status = message.status === "streaming" && !live ? "stopped" : (message.status ?? "done");
  const text = live ? plainTextOf(live.blocks) : message.content || plainTextOf(message.blocks);
  return (
    <li data-role={message.role} data-status={status} data-id={message.id} className="flex flex-col gap-1">
      <p className="message-text whitespace-pre-wrap text-[15px]">{text}</p>
      {message.error && <p className="text-sm text-danger">{message.error}</p>}
      {live?.blocks
        .filter((b) => b.type !== "text")
        .map((b, i) => (
          <p key={i} data-block={b.type} className="text-xs text-fg3">
            {b.type === "tool_use" ? String(b.name ?? "") : b.type}
          </p>
        ))}
      {live?.asks.map((a) => (
        <p key={a.id} data-ask={a.id} className="text-sm text-fg2">
          {a.tool}
        </p>
      ))}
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
        {chat.messages.map((m) => (
          <MessageRow key={m.id} message={m} live={chat.liveOf(m.id)} />
        ))}
        {unsaved && <MessageRow message={placeholder(unsaved.msgId)} live={unsaved} />}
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
