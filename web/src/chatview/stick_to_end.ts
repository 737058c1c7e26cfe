import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { watchUserScroll } from "./user_scroll";

/** How near its end (pixels) the list counts as being at it. */
export const STICK_PX = 80;

/**
 * The scroll-follow of the list: stuck to the end until the user scrolls up (wheel, touch, keys,
 * scroll bar); a scroll that the layout makes, such as a card above the end folding up, never unsticks it.
 */
export function useStickToEnd(list: RefObject<HTMLDivElement | null>, shownList: boolean, growth: unknown[]) {
  const stuck = useRef(true);
  const lastTop = useRef(0);
  const user = useRef<ReturnType<typeof watchUserScroll> | null>(null);
  const [showDown, setShowDown] = useState(false);
  const toEnd = useCallback(
    (smooth = false) => {
      const el = list.current;
      if (!el) return;
      if (smooth && typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
      else el.scrollTop = el.scrollHeight;
    },
    [list],
  );
  const stick = useCallback(() => {
    stuck.current = true;
    setShowDown(false);
  }, []);
  // The user asked to see something away from the end (a jump to one message): the list stays there.
  const leave = useCallback(() => {
    stuck.current = false;
    setShowDown(true);
  }, []);
  const onScroll = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const top = el.scrollTop;
    if (lastTop.current - top > 1 && user.current?.active()) stuck.current = false;
    else if (el.scrollHeight - top - el.clientHeight < STICK_PX) stuck.current = true;
    lastTop.current = top;
    setShowDown(!stuck.current);
  }, [list]);

  useLayoutEffect(() => {
    if (stuck.current) toEnd();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, growth);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const watch = watchUserScroll(el);
    user.current = watch;
    return () => {
      watch.stop();
      if (user.current === watch) user.current = null;
    };
  }, [list, shownList]);

  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stuck.current) toEnd();
    });
    for (const child of Array.from(el.children)) observer.observe(child);
    observer.observe(el);
    return () => observer.disconnect();
  }, [list, toEnd, shownList]);

  return { showDown, onScroll, stick, leave, down: () => { stick(); toEnd(true); } };
}
