// What the first-render pages share: the answer, the box it is drawn into, and the clock. A page
// exposes `window.__render()`, which draws the answer once and returns the milliseconds from the
// start of the work to the end of the layout it forces.

import { longAnswer } from "./answer";

declare global {
  interface Window {
    __render?: () => number;
  }
}

export const ANSWER = longAnswer();

/** The box of the answer, with the message view's width and classes. */
export function answerBox(): HTMLDivElement {
  const box = document.createElement("div");
  box.style.width = "760px";
  document.getElementById("root")!.append(box);
  return box;
}

/** Times `draw` up to the end of the layout of the page it leaves. */
export function timed(draw: () => void): number {
  const start = performance.now();
  draw();
  void document.body.offsetHeight;
  return performance.now() - start;
}
