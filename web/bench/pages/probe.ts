// The stream pages' own run, for a browser without a task timeline (WebKitGTK has no long-task
// observer): once the page is ready it streams the answer while a zero-delay timer probe runs,
// and the largest gap between two consecutive probe runs is the longest time the main thread
// could not take a task. The report goes to the desktop shell that opened the page, as the call
// "done". Only pages opened with `?probe` run it.

import { STREAM_TEXT, delivered } from "./feed";

/** The desktop shell's bridge, which the page's own (mock) bridge leaves alone. */
const shell = () => (window as unknown as { __KAVRA__?: { invoke(command: string, args: unknown): Promise<unknown> } }).__KAVRA__;

export interface ProbeReport {
  /** The largest gap between two probe runs during the stream, in ms. */
  longestMs: number;
  /** Gaps of 50 ms and more, and of 16 ms and more. */
  over50: number;
  over16: number;
  /** From the first delta to the frame that shows the whole answer, in ms. */
  wallMs: number;
  probes: number;
  /** The five largest gaps, each with when it ended (ms from the first delta), largest first. */
  top: Gap[];
  /** The font faces that loaded while the answer streamed (each makes the page lay out its text again). */
  facesLoaded: string[];
}

export interface Gap {
  gapMs: number;
  atMs: number;
  /** The answer's last characters delivered when the gap ended: where in the answer it fell. */
  after: string;
}

const faces = () => [...(document.fonts as unknown as Iterable<FontFace>)].filter((f) => f.status === "loaded").map((f) => `${f.style} ${f.weight} ${f.family}`);

/** Runs `stream` with the probe going and returns what the probe saw. */
export async function probed(stream: () => Promise<void>): Promise<ProbeReport> {
  let last = performance.now();
  let longest = 0;
  let over50 = 0;
  let over16 = 0;
  let probes = 0;
  let running = true;
  let top: Gap[] = [];
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    if (top.length < 5 || gap > top[top.length - 1].gapMs) {
      top = [...top, { gapMs: gap, atMs: now - start, after: STREAM_TEXT.slice(Math.max(0, delivered - 60), delivered) }].sort((a, b) => b.gapMs - a.gapMs).slice(0, 5);
    }
    last = now;
    probes++;
    longest = Math.max(longest, gap);
    if (gap >= 50) over50++;
    if (gap >= 16) over16++;
    if (running) setTimeout(tick, 0);
  };
  const start = performance.now();
  const loadedBefore = new Set(faces());
  setTimeout(tick, 0);
  await stream();
  running = false;
  const wallMs = performance.now() - start;
  const facesLoaded = faces().filter((f) => !loadedBefore.has(f));
  return { longestMs: longest, over50, over16, wallMs, probes, top, facesLoaded };
}

/** With `?probe` in the page's address: waits for `ready`, streams and reports to the shell. */
export function reportWhenAsked(ready: () => boolean): void {
  if (!new URLSearchParams(location.search).has("probe")) return;
  const wait = () => {
    if (!ready() || !window.__stream) {
      setTimeout(wait, 50);
      return;
    }
    void probed(window.__stream)
      .then((report) => shell()?.invoke("done", report))
      .catch((e) => shell()?.invoke("done", { error: String(e) }));
  };
  wait();
}
