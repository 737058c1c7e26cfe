// Tells a scroll that the user made from one that the layout made. A scroll counts as the user's
// while a pointer that went down on the list itself (its scroll bar) is held, and for a short while
// after a wheel or a touch move over the list or a key that scrolls up. A card that shrinks and
// pulls the scroll position with it comes with none of these.

/** How long after a wheel turn, a touch move or a key press a scroll still counts as the user's. */
export const USER_SCROLL_MS = 800;

const UP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);

function editable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.closest("input, textarea, select, [contenteditable=true]") !== null;
}

/** Watches `el` and the window for scroll input; `active()` says whether a scroll now is the user's. */
export function watchUserScroll(el: HTMLElement, now: () => number = () => performance.now()) {
  let until = -Infinity;
  let dragging = false;
  const mark = () => {
    until = now() + USER_SCROLL_MS;
  };
  const onWheel = (e: WheelEvent) => {
    if (e.deltaY < 0) mark();
  };
  const onDown = (e: PointerEvent) => {
    if (e.target === el) dragging = true;
  };
  const onUp = () => {
    dragging = false;
  };
  const onKey = (e: KeyboardEvent) => {
    if ((UP_KEYS.has(e.key) || (e.key === " " && e.shiftKey)) && !editable(e.target)) mark();
  };
  el.addEventListener("wheel", onWheel, { passive: true });
  el.addEventListener("touchmove", mark, { passive: true });
  el.addEventListener("pointerdown", onDown);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onUp);
  window.addEventListener("keydown", onKey);
  return {
    active: () => dragging || now() < until,
    stop() {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("touchmove", mark);
      el.removeEventListener("pointerdown", onDown);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
      window.removeEventListener("keydown", onKey);
    },
  };
}
