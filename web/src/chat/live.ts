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
