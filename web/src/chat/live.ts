// Who produces a streaming message right now. The agent-run store answers for agent runs; the
// service's media runs register their own check here.

export type LiveCheck = (chatId: string, msgId: string) => boolean;

const checks = new Set<LiveCheck>();

/** Adds a check; the returned function removes it. */
export function registerLiveCheck(check: LiveCheck): () => void {
  checks.add(check);
  return () => {
    checks.delete(check);
  };
}

export function isLiveMessage(chatId: string, msgId: string): boolean {
  for (const check of checks) if (check(chatId, msgId)) return true;
  return false;
}

// The messages whose run this page saw and that has ended since (the latest ones): a copy of the
// chat read while such a run was live may still show its message as streaming.
const ENDED_KEPT = 256;
const ended = new Set<string>();
const key = (chatId: string, msgId: string) => chatId + "\n" + msgId;

/** Notes that the run writing this message has ended. */
export function noteRunEnded(chatId: string, msgId: string): void {
  const k = key(chatId, msgId);
  ended.delete(k);
  ended.add(k);
  if (ended.size > ENDED_KEPT) ended.delete(ended.values().next().value as string);
}

/** Whether a run of this page writes this message, or wrote it and has ended since. */
export function isRunMessage(chatId: string, msgId: string): boolean {
  return isLiveMessage(chatId, msgId) || ended.has(key(chatId, msgId));
}
