// What the sidebar bench pages share: the clock up to the paint, and the answers a page gives
// the bench. `window.__openList()` draws the list and resolves with the milliseconds from the start to
// the first paint of it; `window.__search(text)` types `text` into an empty search field and
// resolves with the milliseconds to the first paint of the narrowed list and the rows it holds.

declare global {
  interface Window {
    __openList?: () => Promise<number>;
    __ready?: boolean;
    __search?: (text: string) => Promise<{ ms: number; rows: number }>;
    __rows?: () => number;
  }
}

/** Resolves once the frame that shows the page's current state is painted. */
export function painted(): Promise<void> {
  return new Promise((resolve) =>
    requestAnimationFrame(() => {
      // A task queued in the frame's callbacks runs after the frame's paint.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    }),
  );
}

/** Resolves once `done()` holds, checked after every change of the document. */
export function whenDone(done: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    if (done()) return resolve();
    const watch = new MutationObserver(() => {
      if (!done()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

/** Types `text` into `field` as a keystroke would: the value, then the input event. */
export function type(field: HTMLInputElement, text: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(field, text);
  field.dispatchEvent(new Event("input", { bubbles: true }));
}
