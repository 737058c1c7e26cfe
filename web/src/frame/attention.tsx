import { useEffect, useRef, useSyncExternalStore } from "react";
import { bridge } from "../bridge/current";
import { runStore } from "../chat/run_store";

// The window's badge counts the chats whose run waits for the user's decision; focusing the window
// soon after a notification opens the chat it was about.

/** Keeps the badge and the chat on screen in the run store; renders nothing. */
export function WindowAttention({ chatId, open }: { chatId: string | null; open: (chatId: string) => void }) {
  const store = runStore();
  // Only the count re-renders this: the store changes on every streamed piece of text.
  const waiting = useSyncExternalStore(store.subscribe, () => store.waiting.size);
  const latest = useRef({ chatId, open });
  latest.current = { chatId, open };

  useEffect(() => {
    bridge.window.setBadgeCount(waiting > 0 ? waiting : null).catch(() => {});
  }, [waiting]);

  useEffect(() => {
    store.setViewing(chatId);
  }, [store, chatId]);

  useEffect(
    () =>
      bridge.window.onFocusChanged((focused) => {
        if (!focused) return;
        const { chatId: current, open: openChat } = latest.current;
        const wanted = store.takeAttention();
        if (wanted && wanted !== current) openChat(wanted);
        else store.setViewing(current);
      }),
    [store],
  );
  return null;
}
