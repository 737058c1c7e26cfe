// How the stream benches feed their pages: the answer's deltas, each delivered in a task of its
// own, as the shell's messages arrive, with the next one sent as soon as the page has taken the
// last one. A page exposes `window.__stream()`, which resolves once the whole answer is on screen.

import { deltasOf, longAnswer } from "./answer";

declare global {
  interface Window {
    __stream?: () => Promise<void>;
    __ready?: boolean;
  }
}

/** `?long` in the page's address streams the long answer: 50 KB with 16 code fences and 12 formulas. */
const LONG = new URLSearchParams(location.search).has("long");
/** The answer's last sentence, plain text in any rendering: it tells that the whole answer is shown. */
export const TAIL = "Конец ответа.";
export const STREAM_TEXT = (LONG ? longAnswer(50_000, 16, 12, 13) : longAnswer(24_000, 8, 4, 11)) + "\n" + TAIL + "\n";
/** About four characters a delta: one token of a model's answer. */
export const DELTAS = LONG ? 12_500 : 6_000;
export const STREAM_DELTAS = deltasOf(STREAM_TEXT, DELTAS);

/** How many characters of the answer have been delivered so far. */
export let delivered = 0;

export async function feed(deliver: (text: string) => unknown): Promise<void> {
  delivered = 0;
  const channel = new MessageChannel();
  let wake: () => void = () => {};
  channel.port1.onmessage = () => wake();
  for (const text of STREAM_DELTAS) {
    await new Promise<void>((resolve) => {
      wake = resolve;
      channel.port2.postMessage(null);
    });
    await deliver(text);
    delivered += text.length;
  }
  channel.port1.close();
}

/** Resolves at the first frame at which the box's text ends with the answer's tail. */
export function shown(box: () => Element | null): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      if ((box()?.textContent ?? "").trimEnd().endsWith(TAIL)) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
}
