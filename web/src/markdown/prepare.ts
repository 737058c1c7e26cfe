import { createElement } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { GRAMMARS, grammarReady, prepareGrammar } from "./highlight";
import { Markdown } from "./markdown";

// The renderer's first use of a code grammar or of the formula typesetter costs far more than
// later uses: highlight.js builds a grammar's matchers, the engine compiles their regular
// expressions, the parser's and KaTeX's code runs cold. The browser's first layout of a formula,
// a table or a code block costs more than later ones too, and a font face's first load makes it
// lay out again every text on the page. Paid while an answer streams, each lands in the middle
// of the stream as one long task. So once the first screen is up, the page pays all this ahead,
// one piece per idle moment: one grammar at a time, then every face (waiting for them to load),
// then a sample answer drawn and laid out out of sight.

/** How long a piece waits for an idle moment before it runs anyway. */
export const IDLE_TIMEOUT_MS = 1000;
/** Where the page has no idle callbacks: the pause between two pieces, so that other tasks come between them. */
export const PIECE_GAP_MS = 20;

/** A formula that goes through the typesetter's common paths: fractions, roots, sums, scripts, delimiters. */
const FORMULA = "\\sum_{k=1}^{n} \\frac{x_k^2}{\\sqrt{k}} = \\left( \\int_0^\\infty e^{-t}\\,dt \\right) \\cdot \\mathbf{A}\\alpha";
/**
 * Every face the typesetter's style sheet declares, and the text faces of rendered answers that a
 * first screen may not have used yet: bold text and headings. A formula needing a face not loaded
 * yet (a bold letter, a tall brace) would otherwise make the page lay out all its text again in
 * the middle of a stream.
 */
const FACES = [
  "1em KaTeX_AMS",
  "1em KaTeX_Caligraphic",
  "700 1em KaTeX_Caligraphic",
  "1em KaTeX_Fraktur",
  "700 1em KaTeX_Fraktur",
  "1em KaTeX_Main",
  "700 1em KaTeX_Main",
  "italic 1em KaTeX_Main",
  "italic 700 1em KaTeX_Main",
  "italic 1em KaTeX_Math",
  "italic 700 1em KaTeX_Math",
  "1em KaTeX_SansSerif",
  "700 1em KaTeX_SansSerif",
  "italic 1em KaTeX_SansSerif",
  "1em KaTeX_Script",
  "1em KaTeX_Size1",
  "1em KaTeX_Size2",
  "1em KaTeX_Size3",
  "1em KaTeX_Size4",
  "1em KaTeX_Typewriter",
  "500 1em Manrope",
  "600 1em Manrope",
  "700 1em Manrope",
  "500 1em Unbounded",
];
/** Text in both the Latin and the Cyrillic subset, whose faces are separate files. */
const FACE_TEXT = "Aa Бб";

/**
 * A short answer with each kind of block the renderer draws: drawn once, out of sight, it runs
 * the parser's, the typesetter's and the highlighter's first-use paths and the browser's first
 * layout of formulas (in their faces), tables and code.
 */
const SAMPLE = [
  "## 1. Заголовок **Title**",
  "Текст *text* с `code`, [ссылкой](https://example.org) и формулой $$a^2 + b^2 = c^2$$ — **жирный**.",
  "$$\n" + FORMULA + "\n$$",
  "```python\ndef load(path: str) -> dict:\n    return {k: v for k, v in data.items() if v}\n```",
  "| Параметр | Значение | Описание |\n| --- | ---: | :---: |\n| `key` | 245 | Строка **текста** |",
  "1. Первый\n2. Второй\n\n- один\n- два\n\n> Цитата",
].join("\n\n");

/**
 * Draws the sample out of sight, lays it out and takes it away again, all in one task, so that
 * nothing else on the page ever sees it.
 */
function drawSample(): void {
  const box = document.createElement("div");
  // As a streaming answer, whose open end carries the caret.
  box.className = "streaming";
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position:fixed;left:-10000px;top:0;width:700px;visibility:hidden;pointer-events:none";
  document.body.append(box);
  const root = createRoot(box);
  try {
    flushSync(() => root.render(createElement(Markdown, { text: SAMPLE, caret: true })));
    void box.offsetHeight;
  } catch {
    // Only the head start is lost: each block is drawn when it comes.
  } finally {
    root.unmount();
    box.remove();
  }
}

/** Asks for every face at once; settles when all have loaded (or failed to). */
function loadFaces(): Promise<unknown> | void {
  const fonts = typeof document === "undefined" ? undefined : document.fonts;
  if (!fonts || typeof fonts.load !== "function") return;
  return Promise.all(FACES.map((face) => fonts.load(face, FACE_TEXT).catch(() => {})));
}

/** The pieces still to do, in order; each is one task's worth of work, and may leave a load to wait for. */
function pieces(): (() => Promise<unknown> | void)[] {
  const out: (() => Promise<unknown> | void)[] = GRAMMARS.filter((name) => !grammarReady(name)).map((name) => () => prepareGrammar(name));
  out.push(loadFaces, drawSample);
  return out;
}

function whenIdle(run: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run, { timeout: IDLE_TIMEOUT_MS });
  else setTimeout(run, PIECE_GAP_MS);
}

let started: Promise<void> | null = null;

/**
 * Makes the code grammars and the formula typesetter ready in the page's idle moments; the first
 * call starts it and every call returns the same promise, which resolves once all is done and
 * every face has loaded.
 */
export function prepareRenderers(): Promise<void> {
  started ??= new Promise<void>((resolve) => {
    const todo = pieces();
    const next = () => {
      const piece = todo.shift();
      if (!piece) {
        resolve();
        return;
      }
      whenIdle(() => {
        let waiting: Promise<unknown> | void = undefined;
        try {
          waiting = piece();
        } finally {
          if (waiting) void waiting.then(next, next);
          else next();
        }
      });
    };
    next();
  });
  return started;
}
