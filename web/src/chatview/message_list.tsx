import { Fragment, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode, type Ref, type RefObject } from "react";

// The list of a chat's messages draws the end of the chat first, where the reader lands, and the
// older messages a batch at a time as the reader scrolls up towards them: a chat of a thousand
// answers opens at the cost of a screenful. Find and a jump to one message ask for the rest.

/** Messages drawn when a chat opens, counted from its end. */
export const FIRST_SHOWN = 20;
/** Older messages drawn at a time once the reader comes within a screen of the top of what is drawn. */
export const MORE_SHOWN = 20;

export interface MessageListHandle {
  /** Draws every message, for find to search the whole chat. */
  showAll(): void;
  /** Draws the chat from the message `id` on and scrolls it to the top of the view; false when the chat has no such message. */
  showMessage(id: string): boolean;
}

export function MessageList<T extends { id: string }>({
  items,
  scroller,
  render,
  className,
  ref,
}: {
  items: readonly T[];
  /** The element that scrolls the list. */
  scroller: RefObject<HTMLElement | null>;
  /** One message, with its place in the whole chat. */
  render: (item: T, index: number) => ReactNode;
  className?: string;
  ref?: Ref<MessageListHandle>;
}) {
  // The first drawn message, by id: messages that arrive at the end are added to what is drawn.
  // The end of the chat is always drawn, also when the chat is read in after a placeholder of its
  // running answer was drawn alone, or a rewind removed the first drawn message.
  const [first, setFirst] = useState<string | null>(null);
  const tail = Math.max(0, items.length - FIRST_SHOWN);
  const pinned = first === null ? -1 : items.findIndex((m) => m.id === first);
  const start = pinned < 0 ? tail : Math.min(pinned, tail);
  const startId = items[start]?.id ?? null;
  if (startId !== null && startId !== first) setFirst(startId);

  const latest = useRef({ items, start });
  latest.current = { items, start };
  // The distance of the view from the bottom of the list, kept while older messages come in
  // above it: without it an engine that does not anchor scrolling leaves the view at the same
  // offset from the top and the reader's place jumps down by the height of what came in.
  const fromBottom = useRef<number | null>(null);
  const target = useRef<string | null>(null);

  const drawFrom = useCallback(
    (index: number) => {
      const { items: all, start: now } = latest.current;
      const to = Math.max(0, index);
      if (to >= now || to >= all.length) return;
      const el = scroller.current;
      if (el && fromBottom.current === null) fromBottom.current = el.scrollHeight - el.scrollTop;
      setFirst(all[to].id);
    },
    [scroller],
  );

  const nearTop = useCallback(() => {
    const el = scroller.current;
    const { start: now } = latest.current;
    if (el && now > 0 && target.current === null && el.scrollTop < el.clientHeight) drawFrom(now - MORE_SHOWN);
  }, [scroller, drawFrom]);

  useImperativeHandle(
    ref,
    () => ({
      showAll: () => drawFrom(0),
      showMessage: (id) => {
        const index = latest.current.items.findIndex((m) => m.id === id);
        if (index < 0) return false;
        target.current = id;
        // Not drawn yet: the scroll waits for the drawing, below.
        if (index < latest.current.start) drawFrom(index);
        else scrollToTarget();
        return true;
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [drawFrom],
  );

  function scrollToTarget() {
    const id = target.current;
    const el = scroller.current;
    target.current = null;
    if (!id || !el) return;
    // The outermost element of that id is the message's own row.
    const item = Array.from(el.querySelectorAll("[data-id]")).find((e) => e.getAttribute("data-id") === id);
    if (item && typeof item.scrollIntoView === "function") item.scrollIntoView({ block: "start" });
  }

  // After every drawing, before the paint: the reader's place, then a pending jump.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && fromBottom.current !== null) el.scrollTop = el.scrollHeight - fromBottom.current;
    fromBottom.current = null;
    if (target.current !== null) scrollToTarget();
  });

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    el.addEventListener("scroll", nearTop, { passive: true });
    return () => el.removeEventListener("scroll", nearTop);
  }, [scroller, nearTop]);

  // After each drawing: what is drawn may not yet fill the view above the reader (short messages).
  useEffect(nearTop, [nearTop, startId, items.length]);

  return (
    <ul className={className} aria-live="polite">
      {items.slice(start).map((m, k) => (
        <Fragment key={m.id}>{render(m, start + k)}</Fragment>
      ))}
    </ul>
  );
}
