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
