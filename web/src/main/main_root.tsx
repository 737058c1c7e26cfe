import { useCallback, useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { localChatsQuery } from "../chat/chat_api";
import { ChatView } from "../chatview/chat_view";

// Until the window frame takes its place, the root hosts the chat view alone: the newest chat (or
// a new one once the user asks for it), with the chat id of a chat the first send creates.

type Shown = { chatId: string | null; folder?: string } | null;

function ChatHost() {
  const list = useQuery(localChatsQuery(""));
  // null: follow the newest chat; otherwise the chat (or the new chat) the user is in.
  const [shown, setShown] = useState<Shown>(null);
  const chatId = shown ? shown.chatId : (list.data?.[0]?.id ?? null);
  const onCreated = useCallback((id: string) => setShown({ chatId: id }), []);
  const onNewChat = useCallback((folder?: string) => setShown({ chatId: null, folder }), []);
  const onDeleted = useCallback(() => setShown({ chatId: null }), []);
  return (
    <ChatView
      chatId={chatId}
      folder={shown?.folder}
      onCreated={onCreated}
      onNewChat={onNewChat}
      onDeleted={onDeleted}
    />
  );
}

/** The main window's root; the window frame takes its place. */
export function MainRoot() {
  // The chat mounts in the render after the first one, so that its loads follow the page's own
  // start-up calls.
  const [started, setStarted] = useState(false);
  useEffect(() => setStarted(true), []);
  return <div className="app-shell h-full">{started && <ChatHost />}</div>;
}
