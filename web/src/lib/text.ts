// Lengths the user sees count characters as people do: Unicode code points, never UTF-16
// units, so an emoji or a rare CJK character is one character, not two.

/** The number of code points in the text. */
export function codePointLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** The text cut to at most `limit` code points; a surrogate pair is never split. */
export function cutCodePoints(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let n = 0;
  let end = 0;
  for (const ch of text) {
    if (n === limit) break;
    n++;
    end += ch.length;
  }
  return text.slice(0, end);
}

/**
 * The text cut to at most `limit` code points for a short preview: when it is longer, it ends
 * with "…" after the last whole word that fits; a single word too long for half the room is
 * cut inside instead, so the preview never shrinks to a few characters.
 */
export function cutAtWord(text: string, limit: number): string {
  if (codePointLength(text) <= limit) return text;
  const head = cutCodePoints(text, limit - 1);
  const space = head.search(/\s\S*$/);
  const kept = space > 0 && codePointLength(head.slice(0, space)) >= limit / 2 ? head.slice(0, space) : head;
  return kept.trimEnd() + "…";
}
