// Writes of one chat run one after another; writes of different chats never wait for each other.

const tails = new Map<string, Promise<unknown>>();

/**
 * Runs `write` once every earlier write of the same id has settled, succeeded or failed. The
 * queue entry goes when the last write of the id settles.
 */
export function serialPerChat<T>(id: string, write: () => Promise<T>): Promise<T> {
  const before = tails.get(id) ?? Promise.resolve();
  const result = before.then(
    () => write(),
    () => write(),
  );
  const tail = result.then(
    () => undefined,
    () => undefined,
  );
  tails.set(id, tail);
  void tail.then(() => {
    if (tails.get(id) === tail) tails.delete(id);
  });
  return result;
}

/** The number of chat ids with writes not yet settled. */
export function pendingChats(): number {
  return tails.size;
}
