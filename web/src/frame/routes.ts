// Front-end paths that deep links and the quick window hand to the main window, and the history of
// chats that back and forward walk.

export type Route = { kind: "settings"; section: string } | { kind: "chat"; id: string } | { kind: "new" };

const CHAT_PATH = /^\/[cl]\/([A-Za-z0-9_-]+)$/;

/** What a path opens, or null for a path the page does not know. */
export function routeOf(path: string): Route | null {
  if (typeof path !== "string") return null;
  if (path.startsWith("/settings")) {
    const section = path.includes("models") ? "models" : path.includes("memory") ? "memory" : "general";
    return { kind: "settings", section };
  }
  const chat = CHAT_PATH.exec(path);
  if (chat) return { kind: "chat", id: chat[1] };
  if (path === "/" || path.startsWith("/?")) return { kind: "new" };
  return null;
}

/** Chat ids in the order they were opened (null for a new chat) and the current position. */
export interface ChatHistory {
  readonly list: readonly (string | null)[];
  readonly at: number;
}

export const HISTORY_LIMIT = 50;

export const chatHistory = {
  initial: (): ChatHistory => ({ list: [null], at: 0 }),

  /** An opening: everything after the current entry goes; the chat already current adds nothing. */
  open(h: ChatHistory, id: string | null): ChatHistory {
    if (id !== null && h.list[h.at] === id) return h;
    const list = [...h.list.slice(0, h.at + 1), id].slice(-HISTORY_LIMIT);
    return { list, at: list.length - 1 };
  },

  /**
   * One step back (-1) or forward (+1), over chats that `exists` says are gone (no `exists`: none is
   * skipped). Null when there is nowhere to go.
   */
  step(h: ChatHistory, step: -1 | 1, exists?: (id: string) => boolean): { history: ChatHistory; chat: string | null } | null {
    let i = h.at + step;
    while (i >= 0 && i < h.list.length) {
      const id = h.list[i];
      if (id === null || !exists || exists(id)) return { history: { list: h.list, at: i }, chat: id };
      i += step;
    }
    return null;
  },

  /** A new chat got its id: the null entry it stood in takes it. */
  created(h: ChatHistory, id: string): ChatHistory {
    if (h.list[h.at] !== null) return h;
    const list = h.list.slice();
    list[h.at] = id;
    return { list, at: h.at };
  },
};

/** The window is narrow below 840 pixels, or below 1,120 while the chat view's side pane is open. */
export function isNarrow(width: number, paneOpen: boolean): boolean {
  return width < (paneOpen ? 1120 : 840);
}
