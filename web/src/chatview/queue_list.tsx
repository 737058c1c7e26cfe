import { CornerDownRight, Send, X, Zap } from "lucide-react";
import { followUps, QUEUE_WAITS, type QueueItem } from "./queue";

// The follow-up questions waiting above the composer, with what can be done to each.

function label(item: QueueItem): string {
  if (item.text.trim() !== "") return item.text;
  return item.drafts.map((d) => d.name || d.path?.split(/[/\\]/).pop() || "файл").join(", ");
}

export function QueueList({ chatId, items, streaming }: { chatId: string; items: QueueItem[]; streaming: boolean }) {
  if (items.length === 0) return null;
  const sendAtOnce = (item: QueueItem) => {
    followUps.remove(chatId, item.key);
    void followUps.send(chatId, item);
  };
  return (
    <div className="follow-up-queue flex flex-col gap-1 rounded-2xl border border-line bg-surface px-3 py-2 text-sm">
      {!streaming && <p className="queue-note text-fg3">{QUEUE_WAITS}</p>}
      <ul className="flex flex-col gap-1">
        {items.map((item) => (
          <li key={item.key} className="queue-item flex items-center gap-2" data-key={item.key}>
            <span className="min-w-0 flex-1 truncate text-fg">{label(item)}</span>
            {streaming && item.drafts.length === 0 && (
              <button
                type="button"
                className="btn btn-ghost btn-sm"
                title="Передать агенту сейчас — он учтёт это на следующем шаге"
                onClick={() => void followUps.steer(chatId, item.key)}
              >
                <CornerDownRight size={14} /> Направить
              </button>
            )}
            {streaming ? (
              <button
                type="button"
                className="btn btn-ghost btn-sm"
                title="Остановить текущий ответ и отправить это"
                onClick={() => void followUps.sendNow(chatId, item.key)}
              >
                <Zap size={14} /> Отправить сейчас
              </button>
            ) : (
              <button type="button" className="btn btn-ghost btn-sm" title="Отправить этот вопрос" onClick={() => sendAtOnce(item)}>
                <Send size={14} /> Отправить
              </button>
            )}
            <button
              type="button"
              className="icon-btn"
              title="Убрать из очереди"
              aria-label="Убрать из очереди"
              onClick={() => followUps.remove(chatId, item.key)}
            >
              <X size={14} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
