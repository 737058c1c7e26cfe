// Whether a request is written in a Latin-script language, which decides the hints and whether the
// description is improved before it goes.

import { AT, isDigit } from "./references";

const LETTER = /\p{L}/u;
const LATIN = /\p{Script=Latin}/u;

/** The closing quote of an opening one: «…», "…", “…”, „…“; "" for any other character. */
function closingQuote(c: number): string {
  switch (c) {
    case 0xab:
      return "»";
    case 0x22:
      return '"';
    case 0x201c:
      return "”";
    case 0x201e:
      return "“";
    default:
      return "";
  }
}

const TU = 0x56fe; // 图

const isSpace = (c: number) => c === 32 || c === 9 || c === 10 || c === 13 || c === 0xa0;

/** The end of an "@" reference (a word and an optional number) or of "图" and a number at `i`, else `i`. */
function referenceEnd(text: string, i: number): number {
  let j = i + 1;
  if (text.charCodeAt(i) === TU) {
    while (j < text.length && isSpace(text.charCodeAt(j))) j++;
    const digits = j;
    while (j < text.length && isDigit(text.charCodeAt(j))) j++;
    return j > digits ? j : i;
  }
  while (j < text.length && isSpace(text.charCodeAt(j))) j++;
  const word = j;
  while (j < text.length) {
    const cp = text.codePointAt(j) ?? 0;
    if (!isLetterCode(cp)) break;
    j += cp > 0xffff ? 2 : 1;
  }
  if (j === word) return i;
  const afterWord = j;
  while (j < text.length && isSpace(text.charCodeAt(j))) j++;
  const digits = j;
  while (j < text.length && isDigit(text.charCodeAt(j))) j++;
  return j > digits ? j : afterWord;
}

function isLetterCode(cp: number): boolean {
  if ((cp >= 65 && cp <= 90) || (cp >= 97 && cp <= 122)) return true;
  if (cp < 128) return false;
  if (cp >= 0x400 && cp <= 0x4ff) return true;
  return LETTER.test(String.fromCodePoint(cp));
}

interface LetterCounts {
  latin: number;
  other: number;
}

/** How often the count looks whether the rest of the text can still change the answer. */
const SETTLED_EVERY = 128;

/**
 * Letters outside references, split into those outside quotes and those inside, in one pass. The
 * pass stops early once 3 letters stand outside quotes and the rest of the text, were every one of
 * its characters a letter of either kind, could not tip the Latin rule: the counts so far give the
 * same answer as the whole text's.
 */
function countLetters(text: string): { outside: LetterCounts; quoted: LetterCounts } {
  let outLatin = 0;
  let outOther = 0;
  let inLatin = 0;
  let inOther = 0;
  // The index of the closing quote while inside a quoted part, else -1.
  let closeAt = -1;
  const n = text.length;
  let settleAt = SETTLED_EVERY;
  for (let i = 0; i < n; ) {
    if (i >= settleAt) {
      settleAt = i + SETTLED_EVERY;
      const rest = n - i;
      if (outLatin + outOther >= 3 && (outLatin + rest < 4 * outOther || outLatin >= 4 * (outOther + rest))) break;
    }
    const c = text.charCodeAt(i);
    // Latin and Cyrillic letters, the bulk of a request, first.
    if ((c >= 97 && c <= 122) || (c >= 65 && c <= 90)) {
      if (closeAt < 0) outLatin++;
      else inLatin++;
      i++;
      continue;
    }
    if (c >= 0x400 && c <= 0x4ff) {
      if (closeAt < 0) outOther++;
      else inOther++;
      i++;
      continue;
    }
    if (c === AT || c === TU) {
      const end = referenceEnd(text, i);
      if (end > i) {
        i = end;
        continue;
      }
    }
    if (closeAt < 0) {
      const quote = closingQuote(c);
      // A quote counts only when it is closed.
      const close = quote === "" ? -1 : text.indexOf(quote, i + 1);
      if (close > i) {
        closeAt = close;
        i++;
        continue;
      }
    } else if (i === closeAt) {
      closeAt = -1;
      i++;
      continue;
    }
    if (c < 128) {
      i++;
      continue;
    }
    const cp = text.codePointAt(i) ?? c;
    const ch = String.fromCodePoint(cp);
    if (LETTER.test(ch)) {
      const latin = LATIN.test(ch);
      if (closeAt < 0) {
        if (latin) outLatin++;
        else outOther++;
      } else if (latin) inLatin++;
      else inOther++;
    }
    i += ch.length;
  }
  return { outside: { latin: outLatin, other: outOther }, quoted: { latin: inLatin, other: inOther } };
}

let lastText: string | null = null;
let lastLatin = false;

/** Whether a request is written in a Latin-script language (references and quotes aside). */
export function isLatin(text: string): boolean {
  if (text === lastText) return lastLatin;
  const { outside, quoted } = countLetters(text);
  let latin: boolean;
  if (outside.latin + outside.other >= 3) latin = outside.latin >= 4 * outside.other;
  else {
    const l = outside.latin + quoted.latin;
    const o = outside.other + quoted.other;
    latin = l >= 3 && l >= 4 * o;
  }
  lastText = text;
  lastLatin = latin;
  return latin;
}
