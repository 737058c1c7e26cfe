import katex from "katex";
import { GRAMMARS, grammarReady, prepareGrammar } from "./highlight";

// The renderer's first use of a code grammar or of the formula typesetter costs far more than
// later uses: highlight.js builds a grammar's matchers, the engine compiles their regular
// expressions, KaTeX's code runs cold and its fonts are not loaded yet. Paid while an answer
// streams, that cost lands in the middle of the stream as one long task. The same goes for a font
// face's first use: once it has loaded, the browser lays out again every text that asked for it.
// So once the first screen is up, the page pays all this ahead, one small piece per idle moment:
// one grammar at a time, then one formula, then the faces of formulas and of rendered text.

/** How long a piece waits for an idle moment before it runs anyway. */
export const IDLE_TIMEOUT_MS = 1000;
/** Where the page has no idle callbacks: the pause between two pieces, so that other tasks come between them. */
export const PIECE_GAP_MS = 20;

/** A formula that goes through the typesetter's common paths: fractions, roots, sums, scripts, delimiters. */
const FORMULA = "\\sum_{k=1}^{n} \\frac{x_k^2}{\\sqrt{k}} = \\left( \\int_0^\\infty e^{-t}\\,dt \\right) \\cdot \\mathbf{A}\\alpha";
/**
 * The faces nearly every formula uses (the rest load when a formula needs them), and the text
 * faces of rendered answers that a first screen may not have used yet: bold text and headings.
 */
const FACES = [
  "1em KaTeX_Main",
  "italic 1em KaTeX_Math",
  "1em KaTeX_Size1",
  "1em KaTeX_Size2",
  "1em KaTeX_AMS",
  "500 1em Manrope",
  "600 1em Manrope",
  "700 1em Manrope",
  "500 1em Unbounded",
];
/** Text in both the Latin and the Cyrillic subset, whose faces are separate files. */
const FACE_TEXT = "Aa Бб";

function prepareFormulas(): void {
  try {
    katex.renderToString(FORMULA, { displayMode: true, throwOnError: false, trust: false });
  } catch {
    // Only the head start is lost: the formula itself is typeset when it comes.
  }
}

function loadFaces(): void {
  const fonts = typeof document === "undefined" ? undefined : document.fonts;
  if (!fonts || typeof fonts.load !== "function") return;
  for (const face of FACES) fonts.load(face, FACE_TEXT).catch(() => {});
}

/** The pieces still to do, in order; each is one task's worth of work. */
function pieces(): (() => void)[] {
  const out: (() => void)[] = GRAMMARS.filter((name) => !grammarReady(name)).map((name) => () => prepareGrammar(name));
  out.push(prepareFormulas, loadFaces);
  return out;
}

function whenIdle(run: () => void): void {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run, { timeout: IDLE_TIMEOUT_MS });
  else setTimeout(run, PIECE_GAP_MS);
}

let started: Promise<void> | null = null;

/**
 * Makes the code grammars and the formula typesetter ready in the page's idle moments; the first
 * call starts it and every call returns the same promise, which resolves once all is done.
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
        try {
          piece();
        } finally {
          next();
        }
      });
    };
    next();
  });
  return started;
}
